// The watched-folder commands over a seeded cache and accounts file, and the supervisor they wake.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <set>

#include <sys/resource.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "commands/watched_folders.hpp"
#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "settings/accounts.hpp"
#include "state/application.hpp"
#include "support/cache_sql.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"
#include "sync/folder_sync.hpp"
#include "watcher/supervisor.hpp"

namespace qm::commands {
namespace {

using namespace std::chrono_literals;
using Watched = std::optional<std::set<std::string>>;

// The default, std::nullopt, means no choice is stored and the default rule decides. An empty set
// is different: a stored choice to watch nothing beyond INBOX.
settings::AccountConfig account(std::string email, Watched watched = std::nullopt)
{
    settings::AccountConfig config;
    config.email = std::move(email);
    config.imap_host = "imap.example.org";
    config.imap_port = 993;
    config.smtp_host = "smtp.example.org";
    config.watched = std::move(watched);
    return config;
}

// True when the supervisor's wake-up is pending: a wait returns at once. Takes the permit.
bool woken(AppState& state)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = [](AppState& s) -> async::Awaitable<bool> {
        // The first branch to finish cancels the other, and index 0 is the wait. A stored permit
        // completes it at once, so only a missing permit costs the full 50 ms.
        auto winner = co_await (s.watchers_changed.wait() || async::sleep_for(50ms));
        co_return winner.index() == 0;
    };
    return async::block_on(raced(state));
}

// Members are built top down and destroyed in reverse, so the XDG root holding the cache file and
// the ports behind the app exist before the app handle and outlive it. Keep the fields in this
// order.
class WatchedFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state must be managed before the context is filled, because the context is built
        // from app->state(). A failed assertion here makes GoogleTest skip the test body.
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        app->manage(std::make_shared<AppState>(std::move(*pool)));
        context = {app, app->state()};
    }

    void save(const std::vector<settings::AccountConfig>& accounts) { ASSERT_TRUE(settings::save_accounts(accounts)); }
    void cache_folders(const std::string& email, const std::vector<std::string>& names)
    {
        std::vector<sync::ServerFolder> folders;
        // The size is read before the element is added, so the last field counts 0, 1, 2 in the
        // order of names.
        for (const auto& name : names)
            folders.push_back({name, name, std::nullopt, 0, static_cast<std::uint32_t>(folders.size())});
        auto lease = state().pool.acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(sync::replace_folder_list(**lease, email, folders));
    }
    Result<Json> set(std::string account, std::string folder, bool watched)
    {
        return async::block_on(set_folder_watched(context, {std::move(account), std::move(folder), watched}));
    }
    Result<Json> get() { return async::block_on(get_watched_folders(context, {})); }
    AppState& state() { return *app->state(); }

    test::ScopedXdg xdg;
    test::FakePorts ports;
    AppHandle app = ports.make_app({"quillmere"});
    CommandContext context;
};

TEST_F(WatchedFolders, TogglingStoresAnExplicitSetBuiltFromTheCachedFolders)
{
    struct Case {
        const char* what;
        Watched stored;
        std::vector<std::string> cached;
        std::string folder;
        bool on;
        Watched expect;
    };
    // The rows follow one rule: take the stored or default set, keep the names that are cached,
    // then add or remove the toggled folder. Stored {Gone, Work} against cached {INBOX, Work,
    // Other} leaves {Work}, and turning on Other gives {Other, Work}. INBOX itself is not written
    // to the set.
    const Case cases[] = {
        {"default rule: the cached notification folder is kept", std::nullopt, {"INBOX", "Notification", "Work"}, "Work", true,
            std::set<std::string> {"Notification", "Work"}},
        {"default rule, nothing watched: off stores an empty set", std::nullopt, {"INBOX", "Work"}, "Work", false,
            std::set<std::string> {}},
        {"a stored name no longer cached is dropped", std::set<std::string> {"Gone", "Work"}, {"INBOX", "Work", "Other"}, "Other",
            true, std::set<std::string> {"Other", "Work"}},
        {"a folder not cached yet can be turned on", std::set<std::string> {}, {"INBOX"}, "Later", true,
            std::set<std::string> {"Later"}},
        {"turning off", std::set<std::string> {"Work"}, {"INBOX", "Work"}, "Work", false, std::set<std::string> {}},
        {"other spellings of INBOX are plain names", std::set<std::string> {}, {"INBOX", "inbox"}, "inbox", true,
            std::set<std::string> {"inbox"}},
        {"names compare byte for byte", std::set<std::string> {"work"}, {"INBOX", "work", "Work"}, "Work ", true,
            std::set<std::string> {"Work ", "work"}},
    };
    for (const auto& c : cases) {
        // Both the accounts file and ann's folder list are replaced for each row, so no row builds
        // on the one before. The first account is there to show that toggling ann leaves its
        // neighbour and the order alone.
        save({account("other@example.org", std::set<std::string> {"Keep"}), account("ann@example.org", c.stored)});
        cache_folders("ann@example.org", c.cached);
        auto answer = set("ann@example.org", c.folder, c.on);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(*answer, Json(nullptr)) << c.what;
        auto accounts = settings::load_accounts().value();
        EXPECT_EQ(accounts.at(1).watched, c.expect) << c.what;
        EXPECT_EQ(accounts.at(0).watched, (std::set<std::string> {"Keep"})) << c.what;
        // The first call also uses up the permit, so the next row starts with none and cannot pass
        // on a leftover.
        EXPECT_TRUE(woken(state())) << c.what;
        EXPECT_FALSE(woken(state())) << c.what; // one permit, not one per change
    }
}

TEST_F(WatchedFolders, RefusalsWriteNothingAndWakeNobody)
{
    save({account("ann@example.org")});
    cache_folders("ann@example.org", {"INBOX", "Work"});
    const auto before = xdg.read_config("accounts.json");

    // INBOX answers before anything is read, even with an unreadable file and an unknown account.
    xdg.write_config("accounts.json", "[ not json");
    EXPECT_EQ(set("nobody@example.org", "INBOX", false).value(), Json(nullptr));
    EXPECT_FALSE(set("ann@example.org", "Work", true));
    xdg.write_config("accounts.json", before);

    EXPECT_EQ(set("ANN@example.org", "Work", true).error(), AppError::needs_setup("No account ANN@example.org"));

    // Without the table, folder reads fail while the accounts file stays readable, so the two
    // kinds of error can be told apart.
    test::sql(state().pool, "DROP TABLE folder");
    // An unknown account is reported before the cache failure.
    EXPECT_EQ(set("nobody@example.org", "Work", true).error(), AppError::needs_setup("No account nobody@example.org"));
    auto failed = set("ann@example.org", "Work", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(failed.error().text().starts_with("cache: ")) << failed.error();
    auto listed = get();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), failed.error());

    EXPECT_EQ(xdg.read_config("accounts.json"), before);
    // One check at the end covers the whole test: a permit left by any earlier call would still be
    // pending here.
    EXPECT_FALSE(woken(state()));
}

TEST_F(WatchedFolders, AFailedWriteWakesNobody)
{
    save({account("ann@example.org")});
    cache_folders("ann@example.org", {"INBOX", "Work"});
    const auto before = xdg.read_config("accounts.json");

    // A one-byte file-size limit makes the write fail as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process. With it ignored, a write past the limit returns EFBIG,
    // whose text is "File too large". Only the soft limit is lowered, since an unprivileged
    // process could not raise the hard limit again.
    rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit tiny = old_limit;
    tiny.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto answer = set("ann@example.org", "Work", true);
    // The limit covers the whole process, so it is lifted before the checks below, which may
    // themselves need to write output.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppError::Kind::Other);
    EXPECT_NE(answer.error().text().find("File too large"), std::string::npos) << answer.error();
    EXPECT_EQ(xdg.read_config("accounts.json"), before);
    EXPECT_FALSE(woken(state()));
}

// Each toggle reads the stored set, changes it and writes it back. If two of them overlapped, both
// could start from {} and write {F0} and {F1}, and the later write would lose the other's folder.
TEST_F(WatchedFolders, ConcurrentTogglesOfOneAccountAreAllStored)
{
    save({account("ann@example.org", std::set<std::string> {})});
    std::vector<std::string> names {"INBOX"};
    for (int i = 0; i < 8; ++i)
        names.push_back("F" + std::to_string(i));
    cache_folders("ann@example.org", names);

    std::vector<std::future<Result<Json>>> toggles;
    for (int i = 0; i < 8; ++i)
        toggles.push_back(std::async(std::launch::async, [this, i] { return set("ann@example.org", "F" + std::to_string(i), true); }));
    for (auto& toggle : toggles)
        EXPECT_TRUE(toggle.get());
    EXPECT_EQ(settings::load_accounts().value().at(0).watched, std::set<std::string>(names.begin() + 1, names.end()));
}

TEST_F(WatchedFolders, ListsInboxThenTheEffectiveSetKeyedByEmailBytes)
{
    EXPECT_EQ(get().value().dump(), "{}");

    // The cases are in the data: Bob's stored INBOX is not listed twice and his uncached Missing
    // is left out; of the two zed entries the later one decides, giving Archive rather than the
    // default rule's folder. Keys sort by byte, so "Bob" (0x42) comes before "ann" (0x61).
    save({account("zed@example.org"), account("Bob@example.org", std::set<std::string> {"INBOX", "Work", "Missing"}),
        account("ann@example.org"), account("zed@example.org", std::set<std::string> {"Archive"})});
    cache_folders("zed@example.org", {"INBOX", "notification", "Archive"});
    cache_folders("Bob@example.org", {"INBOX", "Work", "Inbox", "Zeta"});
    // ann's folder list was never fetched.
    EXPECT_EQ(get().value().dump(),
        R"({"Bob@example.org":["INBOX","Work"],"ann@example.org":["INBOX"],"zed@example.org":["INBOX","Archive"]})");
}

// The supervisor loop as the program runs it, with watcher tasks that only record their start.
std::mutex g_started_mutex;
// Watcher tasks append while the test thread reads, so every access holds g_started_mutex. The
// list outlives a single test and is cleared before use.
std::vector<std::string> g_started;
async::Notify g_never;

// The inner block releases the mutex before the coroutine suspends. Held across the wait, it would
// block started() for as long as the watcher lives. Nothing notifies g_never, so the task stays
// alive until it is cancelled.
async::Awaitable<void> recording_watcher(AppHandle, std::string account, std::string folder)
{
    {
        std::lock_guard lock(g_started_mutex);
        g_started.push_back(account + "/" + folder);
    }
    co_await g_never.wait();
}

// The count rises after a pass returns, so passes == 1 means one complete pass. A change made
// between the pass and the wait is not lost, because its permit is kept. All three references must
// outlive the coroutine.
async::Awaitable<void> supervise(watcher::WatcherSupervisor& supervisor, AppState& state, std::atomic<int>& passes)
{
    for (;;) {
        co_await supervisor.pass();
        ++passes;
        co_await state.watchers_changed.wait();
    }
}

bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool started(const std::string& key)
{
    std::lock_guard lock(g_started_mutex);
    return std::ranges::find(g_started, key) != g_started.end();
}

TEST_F(WatchedFolders, ATurnedOnCachedFolderIsWatchedFromTheNextPass)
{
    {
        std::lock_guard lock(g_started_mutex);
        g_started.clear();
    }
    save({account("ann@example.org", std::set<std::string> {})});
    cache_folders("ann@example.org", {"INBOX", "Work"});
    {
        watcher::WatcherSupervisor supervisor(app, recording_watcher);
        std::atomic<int> passes = 0;
        auto loop = async::spawn(supervise(supervisor, state(), passes));
        ASSERT_TRUE(eventually([&] { return passes == 1 && started("ann@example.org/INBOX"); }));
        EXPECT_FALSE(started("ann@example.org/Work"));

        // Woken by the change, not by the 60-second period (this loop has none).
        ASSERT_TRUE(set("ann@example.org", "Work", true));
        ASSERT_TRUE(eventually([&] { return started("ann@example.org/Work"); }));
        // The pass counts itself once it has started the watchers, so it may still be ending.
        EXPECT_TRUE(eventually([&] { return passes == 2; }));
        // The loop has no exit of its own, so joining without the abort would block for good. Both
        // come before the closing brace because the loop still refers to supervisor and passes,
        // which are destroyed there.
        loop.abort();
        loop.join_blocking();
    }
}

} // namespace
} // namespace qm::commands
