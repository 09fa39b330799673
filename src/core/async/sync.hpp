#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/waiters.hpp"

namespace qm::async {

// A fair asynchronous mutex: waiters get the lock in arrival order, and an unlock hands it straight
// to the first of them, so nobody can overtake. It guards no data of its own.
class AsyncMutex {
public:
    // Holds the lock until destroyed or moved from. The mutex must outlive the guard.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : m_mutex(std::exchange(other.m_mutex, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        bool owns_lock() const { return m_mutex != nullptr; }
        void release()
        {
            if (auto* mutex = std::exchange(m_mutex, nullptr))
                mutex->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex)
            : m_mutex(mutex)
        {
        }
        AsyncMutex* m_mutex = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    bool is_locked() const;
    size_t waiting() const;

private:
    void unlock();

    mutable std::mutex m_mutex;
    detail::WaiterQueue m_waiters;
    bool m_locked = false;
};

// Wakes one waiter; with nobody waiting it stores one permit, which the next wait consumes at once.
// Further wakes before that wait collapse into the same permit.
class Notify {
public:
    void notify_one();
    Awaitable<void> wait();

private:
    std::mutex m_mutex;
    detail::WaiterQueue m_waiters;
    bool m_permit = false;
};

// Wakes every coroutine waiting at that moment and stores nothing for later waiters, except
// through the count of notifications: a waiter that took the count before it began other work
// still sees a notification made meanwhile.
class Broadcast {
public:
    void notify_all();
    Awaitable<void> wait();
    // The notifications so far.
    std::uint64_t count() const;
    // At once when a notification came after `count`, else at the next one.
    Awaitable<void> wait_after(std::uint64_t count);

private:
    mutable std::mutex m_mutex;
    detail::WaiterQueue m_waiters;
    std::uint64_t m_count = 0;
};

// A flag that opens once and never closes; waiters continue as soon as it is open.
class ReadyGate {
public:
    // Opens the gate and wakes every waiter; returns whether it was open already.
    bool open();
    bool is_open() const;
    Awaitable<void> wait_open();

private:
    mutable std::mutex m_mutex;
    detail::WaiterQueue m_waiters;
    bool m_open = false;
};

} // namespace qm::async
