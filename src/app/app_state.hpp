#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/async/sync.hpp"
#include "db/pool.hpp"

namespace qm::app {

// The process-wide state shared by commands and background tasks. Created once by the setup step
// and never replaced. Account keys are e-mail addresses compared byte for byte.
class AppState {
public:
    // The cache's connection pool; every cache statement runs through it.
    db::Pool pool;

    explicit AppState(db::Pool pool)
        : pool(std::move(pool))
    {
    }
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The account's lock, made on first use and kept for the life of the process. The caller
    // acquires it and holds it across its whole operation.
    std::shared_ptr<async::AsyncMutex> account_lock(const std::string& email);

    // Marks the account's body prefetch as running; false when it already was.
    bool begin_prefetch(const std::string& email);
    void end_prefetch(const std::string& email);

    // Records an account whose watchers must be restarted and wakes the watcher supervisor.
    void mark_stale(const std::string& email);
    // The whole set of stale accounts, leaving an empty one.
    std::unordered_set<std::string> take_stale();

    // Wakes the watcher supervisor (one permit stored when it is not waiting).
    async::Notify watchers_changed;
    // Cancels a Google sign-in waiting for the browser (current waiters only).
    async::Broadcast sign_in_cancel;

private:
    std::mutex m_locks_mutex;
    std::unordered_map<std::string, std::shared_ptr<async::AsyncMutex>> m_account_locks;
    std::mutex m_prefetching_mutex;
    std::unordered_set<std::string> m_prefetching;
    std::mutex m_stale_mutex;
    std::unordered_set<std::string> m_stale_accounts;
};

} // namespace qm::app
