// The watcher supervisor's passes with watcher tasks that only record their start and end, and
// the wanted list built from "accounts.json" and the cached folder lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/async/sync.hpp"
#include "sync/folder_sync.hpp"
#include "watcher/supervisor.hpp"
#include "watcher_fixture.hpp"

namespace qm::watcher {
namespace {

using test::eventually;

// What the fake watcher tasks did, in order: "start a/F", "end a/F".
struct TaskLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::set<std::string> ending_by_themselves; // "a/F" whose task returns at once

    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Empties the log as it reads it, so a later check sees only the lines added since the
    // previous call.
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    bool ends_by_itself(const std::string& key)
    {
        std::lock_guard lock(mutex);
        return ending_by_themselves.contains(key);
    }
};

// Shared by the tests and the watcher tasks, which may log while a test is reading; each access to
// its members goes through the mutex.
TaskLog g_log;

// Counts without draining, so a test can poll until the expected number of lines has arrived and
// then read them with taken().
std::size_t log_size()
{
    std::lock_guard lock(g_log.mutex);
    return g_log.lines.size();
}
// Nothing here notifies it, so a task waiting on it leaves only when it is aborted.
async::Notify g_never;

async::Awaitable<void> fake_watcher(AppHandle, std::string account, std::string folder)
{
    const std::string key = account + "/" + folder;
    g_log.add("start " + key);
    // Its destructor logs the end on both ways out: the early return below, and the destruction of
    // the coroutine's frame when the task is aborted in its wait.
    struct End {
        std::string key;
        ~End() { g_log.add("end " + key); }
    } end {key};
    if (g_log.ends_by_itself(key))
        co_return;
    co_await g_never.wait(); // until aborted
}

void cache_folders(test::WatcherApp& app, const std::string& account, const std::vector<std::string>& names)
{
    std::vector<sync::ServerFolder> folders;
    // The last value is the folder's index, since size() is read before the push: three names get
    // 0, 1 and 2.
    for (const auto& name : names)
        folders.push_back({name, name, std::nullopt, 0, static_cast<std::uint32_t>(folders.size())});
    auto lease = app.pool().acquire();
    // A failed ASSERT leaves only this helper; the calling test carries on with no folders stored.
    ASSERT_TRUE(lease);
    auto stored = sync::replace_folder_list(**lease, account, folders);
    ASSERT_TRUE(stored) << stored.error().text();
}

// Without `watched` the default notification rule picks the folders; a set, even an empty one,
// replaces that rule.
settings::AccountConfig account(std::string email, std::optional<std::set<std::string>> watched = std::nullopt)
{
    auto config = test::account_at(std::move(email), "imap.example.org", 993);
    config.watched = std::move(watched);
    return config;
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the lock below: taken() locks the same non-recursive mutex itself.
        g_log.taken();
        std::lock_guard lock(g_log.mutex);
        g_log.ending_by_themselves.clear();
    }

    // Returns when the pass is done, but the watchers it started run as tasks of their own, so
    // their log lines may come later and tests wait for them with eventually().
    void pass(WatcherSupervisor& supervisor) { async::block_on(supervisor.pass()); }

    std::vector<WatcherKey> keys(WatcherSupervisor& supervisor) { return supervisor.keys(); }

    test::WatcherApp app;
};

TEST_F(Supervisor, WantedListHoldsInboxThenTheTargetsOfEachAccountInFileOrder)
{
    // "b" is saved before "a" so that file order and alphabetical order differ. "Missing" is not
    // among a's cached folders and must drop out of the wanted list.
    app.save({account("b@example.org"), account("a@example.org", std::set<std::string> {"INBOX", "Archive", "Missing", "Zeta"})});
    // Two spellings match the default rule regardless of case, while "notifications" is a
    // different name and does not. NOTIFICATION is cached last yet expected before Notification,
    // so the result does not follow the cached order.
    cache_folders(app, "b@example.org", {"INBOX", "Notification", "notifications", "Work", "NOTIFICATION"});
    cache_folders(app, "a@example.org", {"INBOX", "Zeta", "Archive", "Inbox"});

    auto wanted = async::block_on(wanted_watchers(app.app));
    ASSERT_TRUE(wanted) << wanted.error().text();
    EXPECT_EQ(wanted->configured, (std::vector<std::string> {"b@example.org", "a@example.org"}));
    EXPECT_EQ(wanted->wanted,
        (std::vector<WatcherKey> {{"b@example.org", "INBOX"}, {"b@example.org", "NOTIFICATION"},
            {"b@example.org", "Notification"}, {"a@example.org", "INBOX"}, {"a@example.org", "Archive"},
            {"a@example.org", "Zeta"}}));

    // A present but empty set watches nothing besides INBOX.
    auto none = async::block_on(watch_targets(app.app, account("b@example.org", std::set<std::string> {})));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The default rule over folder lists as the folder-list synchronisation stores them.
TEST(WatchTargets, TheDefaultIsTheTopLevelNotificationBelowThePersonalNamespacePrefix)
{
    auto listed = [](std::string name, std::vector<std::string> attributes = {}) {
        return sync::ListedFolder {std::move(name), ".", std::move(attributes)};
    };
    // Candidates that differ in one respect each: depth, letter case, a \Noselect parent, an
    // encoded spelling, and a place outside the prefix.
    const std::vector<sync::ListedFolder> list = {listed("INBOX"), listed("INBOX.Notification"), listed("INBOX.Work.notification"),
        listed("INBOX.Gone", {"\\Noselect"}), listed("INBOX.Gone.NOTIFICATION"), listed("INBOX.Notific&AGE-tion"),
        listed("Notification"), listed("Other.Notification")};
    auto targets = [&](std::string_view prefix) {
        // Takes the same route as stored folders: arrange_folders works out display, role and
        // depth for the prefix, and the selection sees only the resulting rows.
        std::vector<db::FolderRow> rows;
        for (auto& folder : sync::arrange_folders(list, prefix))
            rows.push_back({"a@example.org", folder.name, folder.display, folder.role, folder.depth, 0});
        return select_watch_targets(account("a@example.org"), std::move(rows));
    };
    // Below "INBOX." the name INBOX.Notification is top level, and so is plain Notification
    // outside it. INBOX.Work.notification stays one level too deep, and INBOX.Gone.NOTIFICATION is
    // not lifted although its parent cannot be selected.
    EXPECT_EQ(targets("INBOX."), (std::set<std::string> {"INBOX.Notification", "Notification"}));
    // With no prefix, INBOX.Notification is an ordinary child of INBOX and no longer counts.
    EXPECT_EQ(targets(""), (std::set<std::string> {"Notification"}));
}

TEST_F(Supervisor, StartsWantedWatchersOnceAndLeavesOnesThatEndedByThemselves)
{
    app.save({account("a@example.org")});
    cache_folders(app, "a@example.org", {"INBOX", "notification"});
    {
        std::lock_guard lock(g_log.mutex);
        g_log.ending_by_themselves.insert("a@example.org/INBOX"); // as after a rejected login
    }
    WatcherSupervisor supervisor(app.app, fake_watcher);
    pass(supervisor);
    // Two starts plus the immediate end of INBOX. The two tasks may interleave, hence the sort
    // before comparing.
    ASSERT_TRUE(eventually([] { return log_size() == 3; }));
    auto first = g_log.taken();
    std::ranges::sort(first);
    EXPECT_EQ(first, (std::vector<std::string> {"end a@example.org/INBOX", "start a@example.org/INBOX", "start a@example.org/notification"}));

    pass(supervisor);
    EXPECT_TRUE(g_log.taken().empty());
    // The watcher that ended keeps its key, which is why the second pass did not start it again.
    EXPECT_EQ(keys(supervisor).size(), 2u);

    // Marked stale: both are stopped and awaited before the new ones start, the ended one included.
    app.state().mark_stale("a@example.org");
    pass(supervisor);
    ASSERT_TRUE(eventually([] { return log_size() == 4; }));
    auto restarted = g_log.taken();
    // Only this line has a fixed place, because the old task is awaited before any new one starts.
    // The old INBOX task logged its end earlier; the INBOX end among the rest comes from its
    // second run, which again returns at once.
    EXPECT_EQ(restarted[0], "end a@example.org/notification");
    std::vector<std::string> rest(restarted.begin() + 1, restarted.end());
    std::ranges::sort(rest);
    EXPECT_EQ(rest, (std::vector<std::string> {"end a@example.org/INBOX", "start a@example.org/INBOX", "start a@example.org/notification"}));
}

TEST_F(Supervisor, ClearsTheRowsOfAStaleAccountThatIsGoneAndKeepsThoseOfOneStillConfigured)
{
    app.save({account("a@example.org"), account("b@example.org")});
    cache_folders(app, "a@example.org", {"INBOX"});
    cache_folders(app, "b@example.org", {"INBOX"});
    WatcherSupervisor supervisor(app.app, fake_watcher);
    pass(supervisor);

    app.save({account("a@example.org")});
    // Both accounts are marked, so what separates them is only whether the file still lists them.
    app.state().mark_stale("a@example.org");
    app.state().mark_stale("b@example.org");
    pass(supervisor);
    EXPECT_EQ(app.scalar("SELECT count(*) FROM folder WHERE account = 'b@example.org'"), 0);
    EXPECT_EQ(app.scalar("SELECT count(*) FROM folder WHERE account = 'a@example.org'"), 1);
    EXPECT_EQ(keys(supervisor), (std::vector<WatcherKey> {{"a@example.org", "INBOX"}}));
}

TEST_F(Supervisor, AChangedWatchedSetStopsAndStartsWatchersWithoutTouchingTheOthers)
{
    app.save({account("a@example.org")});
    cache_folders(app, "a@example.org", {"INBOX", "notification", "Archive"});
    WatcherSupervisor supervisor(app.app, fake_watcher);
    pass(supervisor);
    // INBOX and notification start; Archive is cached but not matched by the default rule.
    ASSERT_TRUE(eventually([] { return log_size() == 2; }));
    g_log.taken();

    app.save({account("a@example.org", std::set<std::string> {"Archive"})});
    pass(supervisor);
    ASSERT_TRUE(eventually([] { return log_size() == 2; }));
    auto changed = g_log.taken();
    std::ranges::sort(changed);
    // INBOX appears in neither line: it is wanted before and after, so its task keeps running.
    EXPECT_EQ(changed, (std::vector<std::string> {"end a@example.org/notification", "start a@example.org/Archive"}));
    // Keys come back with Archive ahead of INBOX, unlike the wanted list, which puts INBOX first.
    EXPECT_EQ(keys(supervisor), (std::vector<WatcherKey> {{"a@example.org", "Archive"}, {"a@example.org", "INBOX"}}));
}

TEST_F(Supervisor, AnUnreadableAccountListStopsOnlyTheStaleWatchersAndClearsNothing)
{
    app.save({account("a@example.org")});
    cache_folders(app, "a@example.org", {"INBOX"});
    WatcherSupervisor supervisor(app.app, fake_watcher);
    pass(supervisor);

    app.xdg.write_config("accounts.json", "[ not json");
    app.state().mark_stale("a@example.org");
    {
        // Captures the output of this one pass only; the count is asserted before the first line
        // is indexed.
        test::CapturedStderr err;
        pass(supervisor);
        ASSERT_EQ(err.lines().size(), 1u);
        EXPECT_TRUE(err.lines()[0].starts_with("mail watchers: ")) << err.text();
    }
    // With no readable list the stale watcher is stopped but not replaced. The cached folder row
    // stays, since a failed read does not show that the account was removed.
    EXPECT_TRUE(keys(supervisor).empty());
    EXPECT_EQ(app.scalar("SELECT count(*) FROM folder WHERE account = 'a@example.org'"), 1);

    // The next readable pass starts it again.
    app.save({account("a@example.org")});
    pass(supervisor);
    EXPECT_EQ(keys(supervisor), (std::vector<WatcherKey> {{"a@example.org", "INBOX"}}));
}

} // namespace
} // namespace qm::watcher
