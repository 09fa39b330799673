/*
 * Keeps at most one drain running per account by changing `work` and `running` under one mutex. A
 * wake either claims the drain for its caller or signals the running one, which cycles through
 * take_work, wait_for_work and finish. Settings generations and timers share the same mutex.
 */
#include "state/change_drains.hpp"

namespace qm {

bool ChangeDrains::wake(const std::string& account)
{
    std::shared_ptr<async::Notify> wake;
    {
        std::lock_guard lock(m_mutex);
        auto& drain = m_drains[account];
        drain.work = true;
        if (!drain.running) {
            drain.running = true;
            return true;
        }
        // The shared pointer is copied so that the notification can happen after the mutex is
        // released.
        wake = drain.wake;
    }
    wake->notify_one();
    return false;
}

void ChangeDrains::take_work(const std::string& account)
{
    std::lock_guard lock(m_mutex);
    m_drains[account].work = false;
}

async::Awaitable<void> ChangeDrains::wait_for_work(const std::string& account)
{
    std::shared_ptr<async::Notify> wake;
    {
        std::lock_guard lock(m_mutex);
        auto& drain = m_drains[account];
        if (drain.work)
            co_return;
        wake = drain.wake;
    }
    // A permit left from a wake that found the drain busy only makes this one loop early.
    co_await wake->wait();
}

bool ChangeDrains::finish(const std::string& account)
{
    std::lock_guard lock(m_mutex);
    auto& drain = m_drains[account];
    // Testing `work` and clearing `running` in one locked step means a concurrent wake either
    // keeps this drain going or gets true and starts another.
    if (drain.work)
        return false;
    drain.running = false;
    return true;
}

std::uint64_t ChangeDrains::settings_generation(const std::string& account) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_drains.find(account);
    // An unknown account reads as 0, like a new entry, and none is inserted.
    return found == m_drains.end() ? 0 : found->second.generation;
}

void ChangeDrains::account_saved(const std::string& account)
{
    std::lock_guard lock(m_mutex);
    ++m_drains[account].generation;
}

ChangeDrains::Timers ChangeDrains::timers() const
{
    std::lock_guard lock(m_mutex);
    return m_timers;
}

void ChangeDrains::set_timers(Timers timers)
{
    std::lock_guard lock(m_mutex);
    m_timers = timers;
}

} // namespace qm
