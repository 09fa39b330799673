#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "db/pool.hpp"
#include "state/change_drains.hpp"
#include "state/flag_refreshes.hpp"

namespace qm {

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

    // The account's watchers, held back: none starts while the hold lives, and those that ran when
    // it was taken are handed to its owner to stop. Going, it marks the account stale when it
    // stopped or refused a watcher, so the supervisor starts them again.
    class WatcherHold {
    public:
        WatcherHold(const WatcherHold&) = delete;
        WatcherHold& operator=(const WatcherHold&) = delete;
        ~WatcherHold();
        // The tasks that ran when the hold was taken; aborting and joining them is the owner's.
        const std::vector<async::TaskHandle>& tasks() const { return m_tasks; }

    private:
        friend class AppState;
        WatcherHold(AppState& state, std::string email, std::vector<async::TaskHandle> tasks)
            : m_state(state)
            , m_email(std::move(email))
            , m_tasks(std::move(tasks))
        {
        }
        AppState& m_state;
        std::string m_email;
        std::vector<async::TaskHandle> m_tasks;
    };

    // Holds the account's watchers until the result goes (one hold per account at a time; the
    // account registry lock serialises its users).
    std::unique_ptr<WatcherHold> hold_watchers(const std::string& email);
    // Starts a watcher of the account with `start` and records it, unless its watchers are held;
    // none then. `start` must not block: it runs under the state's own mutex.
    std::optional<async::TaskHandle> start_watcher(const std::string& email, const std::function<async::TaskHandle()>& start);

    // Wakes the watcher supervisor (one permit stored when it is not waiting).
    async::Notify watchers_changed;
    // Cancels a Google sign-in waiting for the browser (current waiters only).
    async::Broadcast sign_in_cancel;
    // The folders' last completed synchronisations, which the page's may reuse.
    FlagRefreshes flag_refreshes;
    // The tasks that send the queued flag changes to the server.
    ChangeDrains change_drains;

private:
    std::mutex m_locks_mutex;
    std::unordered_map<std::string, std::shared_ptr<async::AsyncMutex>> m_account_locks;
    std::mutex m_prefetching_mutex;
    std::unordered_set<std::string> m_prefetching;
    std::mutex m_stale_mutex;
    std::unordered_set<std::string> m_stale_accounts;
    struct AccountWatchers {
        std::vector<async::TaskHandle> tasks;
        bool held = false;
        bool refused = false; // a start was refused while held
    };
    std::mutex m_watchers_mutex;
    std::unordered_map<std::string, AccountWatchers> m_watchers;
};

} // namespace qm
