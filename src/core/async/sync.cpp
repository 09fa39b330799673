/*
 * Each primitive keeps its state and its waiter queue under one mutex, which detail::suspend also
 * holds while it tests readiness and enqueues, so no wake can slip in between. Wakers take waiters
 * off the queue and mark them done under that mutex, then complete them after releasing it. A
 * cancellation that arrives later finds the mark and leaves the waiter alone.
 */
#include "core/async/sync.hpp"

#include <vector>

namespace qm::async {

using detail::pop_front;
using detail::Waiter;

Awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    co_await detail::suspend(m_mutex, m_waiters, [this] {
        // Queued waiters come first even when the lock is free for a moment during a hand-over.
        if (m_locked || !m_waiters.empty())
            return false;
        m_locked = true;
        return true;
    });
    // Either taken at once or handed over by unlock(); in both cases this coroutine owns it now.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    std::lock_guard lock(m_mutex);
    if (m_locked)
        return std::nullopt;
    m_locked = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const
{
    std::lock_guard lock(m_mutex);
    return m_locked;
}

size_t AsyncMutex::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

void AsyncMutex::unlock()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_mutex);
        // A cancelled waiter has already removed itself, so the lock is not handed to a coroutine
        // that gave up.
        if (m_waiters.empty()) {
            m_locked = false;
            return;
        }
        next = pop_front(m_waiters); // the lock stays taken: it passes to `next`
    }
    next->complete({});
}

void Notify::notify_one()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters.empty()) {
            m_permit = true;
            return;
        }
        next = pop_front(m_waiters);
    }
    next->complete({});
}

Awaitable<void> Notify::wait()
{
    // Reads and clears the permit in one step: after three notify_one() calls with nobody waiting,
    // the first wait() passes and the second suspends.
    co_await detail::suspend(m_mutex, m_waiters, [this] { return std::exchange(m_permit, false); });
}

void Broadcast::notify_all()
{
    detail::WaiterQueue woken;
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        woken.swap(m_waiters);
        // These waiters have left m_waiters, so they must be marked before the mutex is released:
        // a cancellation that found one unmarked would try to erase it from a queue that no longer
        // holds it.
        for (auto& waiter : woken)
            waiter->done = true;
    }
    for (auto& waiter : woken)
        waiter->complete({});
}

Awaitable<void> Broadcast::wait()
{
    co_await detail::suspend(m_mutex, m_waiters, [] { return false; });
}

std::uint64_t Broadcast::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

Awaitable<void> Broadcast::wait_after(std::uint64_t count)
{
    // With a `count` of 4, the wait passes at once if m_count is already 5, and suspends while it
    // is still 4.
    co_await detail::suspend(m_mutex, m_waiters, [this, count] { return m_count != count; });
}

bool ReadyGate::open()
{
    detail::WaiterQueue woken;
    bool was_open;
    {
        std::lock_guard lock(m_mutex);
        // Opening and emptying the queue share one lock, so a wait_open() is either among the
        // waiters taken here or sees the gate open.
        was_open = std::exchange(m_open, true);
        woken.swap(m_waiters);
        for (auto& waiter : woken)
            waiter->done = true;
    }
    for (auto& waiter : woken)
        waiter->complete({});
    return was_open;
}

bool ReadyGate::is_open() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

Awaitable<void> ReadyGate::wait_open()
{
    co_await detail::suspend(m_mutex, m_waiters, [this] { return m_open; });
}

} // namespace qm::async
