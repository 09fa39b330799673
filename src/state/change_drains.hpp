#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"

namespace qm {

// Which accounts have a task that sends their queued flag changes to the server, and the wake-up
// of each. One task per account at most, so the server sees the changes in order on one session.
// Used from every thread of the runtime.
class ChangeDrains {
public:
    using Duration = std::chrono::steady_clock::duration;

    struct Timers {
        // How long a drain keeps its session open for more changes once the queue is empty.
        Duration linger = std::chrono::seconds(10);
        // The wait after a failed attempt, doubled after each further one up to `max_retry`.
        Duration first_retry = std::chrono::seconds(1);
        Duration max_retry = std::chrono::seconds(60);
    };

    // Notes new work for the account. True when no drain of it runs: the caller starts one, which
    // counts as running from now on.
    bool wake(const std::string& account);
    // The drain's part: forgets the noted work before it reads the queue.
    void take_work(const std::string& account);
    // Ends once work is noted after the last take_work (at once when it already is).
    async::Awaitable<void> wait_for_work(const std::string& account);
    // True when no work was noted since take_work: the drain ends and no longer counts as running.
    bool finish(const std::string& account);

    Timers timers() const;
    void set_timers(Timers timers);

    // Which server settings of the account a session belongs to: a save of the account counts
    // up, and a drain whose session was opened before that opens a new one before it sends more.
    std::uint64_t settings_generation(const std::string& account) const;
    void account_saved(const std::string& account);

    // IMAP sessions the drains have opened so far.
    std::uint64_t sessions_opened() const { return m_sessions_opened.load(); }
    void count_session() { ++m_sessions_opened; }

private:
    struct Drain {
        bool running = false;
        bool work = false;
        std::uint64_t generation = 0;
        std::shared_ptr<async::Notify> wake = std::make_shared<async::Notify>();
    };
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Drain> m_drains;
    Timers m_timers;
    std::atomic<std::uint64_t> m_sessions_opened {0};
};

} // namespace qm
