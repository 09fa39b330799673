#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "imap/session.hpp"
#include "db/queries.hpp"
#include "settings/accounts.hpp"
#include "state/application.hpp"

namespace qm::watcher {

// The longest sleep of the supervisor between passes.
inline constexpr std::chrono::seconds kSupervisorPeriod {60};

// A watched folder: (account e-mail, folder name), both compared byte for byte.
using WatcherKey = std::pair<std::string, std::string>;

struct WantedWatchers {
    std::vector<std::string> configured; // every account's e-mail, in file order
    std::vector<WatcherKey> wanted; // per account: INBOX, then its watch targets in ascending order
};

// The folders watched besides INBOX, of those in `cached`: the ones named in `watched` when it is
// present, else the top-level folder named "notification" in any ASCII letter case (read without
// the personal namespace prefix, as the folder list reads it: INBOX.Notification under "INBOX.");
// never the exact name "INBOX". Sorted by byte order. Reads nothing, so it may run while
// "accounts.json" is held for a change.
std::set<std::string> select_watch_targets(const settings::AccountConfig& config, std::vector<db::FolderRow> cached);

// select_watch_targets over the account's cached folder list.
async::Awaitable<Result<std::set<std::string>>> watch_targets(AppHandle app, settings::AccountConfig config);

// The account's folder list from the server into the cache, waking the supervisor when that
// changed which folders are to be watched, so a folder named for watching is watched as soon as
// the list first holds it, not a period later. The caller holds the account's lock.
async::Awaitable<Result<void>> sync_folder_list_and_wake(std::shared_ptr<AppState> state, imap::Session& session, std::string account);

// What "accounts.json" and the cache ask to be watched now.
async::Awaitable<Result<WantedWatchers>> wanted_watchers(AppHandle app);

// The body of one watcher task.
using WatcherBody = std::function<async::Awaitable<void>(AppHandle, std::string account, std::string folder)>;

// The watcher table and one pass over it. A key stays in the table after its task ended by itself,
// so that watcher is not started again until its account is marked stale or its key stops being
// wanted. Used by one task at a time.
class WatcherSupervisor {
public:
    explicit WatcherSupervisor(AppHandle app, WatcherBody body = {});
    WatcherSupervisor(const WatcherSupervisor&) = delete;
    WatcherSupervisor& operator=(const WatcherSupervisor&) = delete;
    // Aborts the tasks still in the table and waits for them (the program's supervisor never ends).
    ~WatcherSupervisor();

    // Takes the stale accounts, stops and awaits their watchers, then (when the account list and the
    // watch targets can be read) clears the cache of taken accounts that are gone, aborts unwanted
    // watchers without waiting and starts the missing ones.
    async::Awaitable<void> pass();

    std::vector<WatcherKey> keys() const;

private:
    AppHandle m_app;
    WatcherBody m_body;
    std::map<WatcherKey, async::TaskHandle> m_table;
};

// Passes of `supervisor`, each followed by a wait for `watchers_changed` or 60 seconds, for ever.
async::Awaitable<void> supervise(WatcherSupervisor& supervisor, AppState& state);

// The watcher supervisor: supervise with a table of its own.
async::Awaitable<void> run_watchers(AppHandle app);

// Starts run_watchers as a task of its own; nobody awaits or aborts it.
void spawn_watcher_supervisor(AppHandle app);

} // namespace qm::watcher
