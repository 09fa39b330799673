// Folder watchers against the Dovecot that tests/support/dovecot-fixture starts, with passwords in
// the private keyring of tests/support/with-keyring; mail arrives "from another client" through
// doveadm. The abort cases use a scripted server that falls silent at the chosen command.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "imap/connect.hpp"
#include "secrets/keyring.hpp"
#include "support/dovecot_admin.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/maintenance.hpp"
#include "watcher_fixture.hpp"

namespace qm::watcher {
namespace {

using namespace std::chrono_literals;
using test::create_mailbox;
using test::doveadm;
using test::dovecot_user;
using test::env_text;
using test::eventually;
using test::shell_quoted;
using test::user_arg;

std::uint16_t dovecot_port() { return static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))); }

// `count` small messages appended to `folder` in one import, numbered from `first`.
void add_messages(const std::string& folder, int count, int first)
{
    const std::filesystem::path source = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / ("import-" + std::to_string(first));
    const std::filesystem::path box = folder == "INBOX" ? source : source / ("." + folder);
    for (auto sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(source / sub);
        std::filesystem::create_directories(box / sub);
    }
    for (int n = first; n < first + count; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%08d.m%d:2,", n, n);
        std::ofstream(box / "cur" / name) << "From: Sender " << n << " <s" << n << "@example.org>\r\n"
                                          << "To: me@example.org\r\nSubject: Message " << n << "\r\n"
                                          << "Message-ID: <m" << n << "@example.org>\r\n\r\nBody " << n << "\r\n";
    }
    ASSERT_EQ(std::system(("chmod -R a+rwX " + shell_quoted(source.string())).c_str()), 0);
    doveadm("import " + user_arg() + "maildir:" + shell_quoted(source.string()) + " '' mailbox " + shell_quoted(folder));
    std::filesystem::remove_all(source);
}

// A loopback port that nothing listens on.
std::uint16_t closed_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

void store_secret(const std::string& secret)
{
    auto stored = async::block_on(secrets::set_secret(dovecot_user(), secret));
    ASSERT_TRUE(stored) << stored.error().text();
}

async::Notify g_never;

// The retry sleeps, recorded in whole seconds instead of slept; `on_sleep` runs before each
// returns, and from the `stop_at`-th on the sleep never returns.
struct Sleeps {
    std::mutex mutex;
    std::vector<long> seconds;
    std::function<void(std::size_t)> on_sleep;
    std::size_t stop_at = 1000;

    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return seconds.size();
    }
};

async::Awaitable<void> recorded_sleep(std::shared_ptr<Sleeps> sleeps, Duration duration)
{
    std::size_t n;
    {
        std::lock_guard lock(sleeps->mutex);
        sleeps->seconds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
        n = sleeps->seconds.size();
    }
    if (sleeps->on_sleep)
        sleeps->on_sleep(n);
    if (n >= sleeps->stop_at)
        co_await g_never.wait();
}

WatchTimers recorded(std::shared_ptr<Sleeps> sleeps, Duration idle_limit = kIdleLimit)
{
    return {[sleeps](Duration d) { return recorded_sleep(sleeps, d); }, idle_limit};
}

class DovecotWatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_secret(env_text("QM_DOVECOT_PASSWORD"));
        app.save({test::account_at(dovecot_user(), "localhost", dovecot_port())});
    }

    async::TaskHandle start(std::string folder, WatchTimers timers)
    {
        return async::spawn(watch_folder(app.app, dovecot_user(), std::move(folder), std::move(timers)));
    }

    std::int64_t cached(const std::string& folder, const std::string& where = "1")
    {
        return app.scalar("SELECT count(*) FROM message WHERE account = '" + dovecot_user() + "' AND mailbox = '" + folder + "' AND " + where);
    }

    test::WatcherApp app;
};

TEST_F(DovecotWatcher, RetryDelaysDoubleToTheCapAndStartOverAfterACompletedCycle)
{
    const auto closed = closed_port();
    const auto real = dovecot_port();
    app.save({test::account_at(dovecot_user(), "localhost", closed)});
    auto sleeps = std::make_shared<Sleeps>();
    sleeps->stop_at = 10;
    sleeps->on_sleep = [&](std::size_t n) {
        // The server becomes reachable after the eighth failure and unreachable again after the
        // session that followed.
        if (n == 8)
            (void)app::save_accounts({test::account_at(dovecot_user(), "localhost", real)});
        if (n == 9)
            (void)app::save_accounts({test::account_at(dovecot_user(), "localhost", closed)});
    };
    test::CapturedStderr err;
    auto task = start("INBOX", recorded(sleeps));
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") >= 1; }));
    doveadm("kick " + shell_quoted(dovecot_user()));
    ASSERT_TRUE(eventually([&] { return sleeps->size() == 10; }));
    task.abort();
    task.join_blocking();

    const std::vector<long> expected = {5, 10, 20, 40, 80, 160, 300, 300, 5, 10};
    EXPECT_EQ(sleeps->seconds, expected);
    // The kick may also land inside the maintenance pass, whose own lines are not counted here.
    std::vector<std::string> lines;
    for (auto& line : err.lines())
        if (line.starts_with("watcher of "))
            lines.push_back(std::move(line));
    ASSERT_EQ(lines.size(), expected.size()) << err.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("watcher of " + dovecot_user() + "/INBOX: ")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("; retrying in " + std::to_string(expected[i]) + "s")) << lines[i];
    }
    EXPECT_TRUE(lines[0].find("network error: ") != std::string::npos) << lines[0];
}

TEST_F(DovecotWatcher, StopsSilentlyWhenNotSetUpOrRejectedAndOnlyTheInboxWatcherTellsThePage)
{
    struct StopCase {
        std::string name;
        std::function<void(test::WatcherApp&)> arrange;
        std::string folder;
        std::vector<std::pair<std::string, std::string>> events;
    };
    const std::vector<StopCase> cases = {
        {"missing account", [](test::WatcherApp& a) { a.save({}); }, "INBOX", {}},
        {"missing secret", [](test::WatcherApp&) { ASSERT_TRUE(async::block_on(secrets::delete_secret(dovecot_user()))); }, "INBOX", {}},
        {"rejected login of INBOX", [](test::WatcherApp&) { store_secret("wrong"); }, "INBOX",
            {{"auth-failed", "\"" + dovecot_user() + "\""}}},
        {"rejected login of another folder", [](test::WatcherApp&) { store_secret("wrong"); }, "Sent", {}},
        {"rejected login of a folder spelled Inbox", [](test::WatcherApp&) { store_secret("wrong"); }, "Inbox", {}},
    };
    for (const auto& c : cases) {
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", dovecot_port())});
        store_secret(env_text("QM_DOVECOT_PASSWORD"));
        c.arrange(fresh);
        auto sleeps = std::make_shared<Sleeps>();
        sleeps->stop_at = 1;
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), c.folder, recorded(sleeps)));
        const bool ended = eventually([&] { return task.is_finished(); });
        if (!ended) {
            task.abort();
            task.join_blocking();
        }
        EXPECT_TRUE(ended) << c.name;
        EXPECT_FALSE(task.was_aborted()) << c.name;
        EXPECT_EQ(sleeps->size(), 0u) << c.name;
        EXPECT_EQ(err.text(), "") << c.name;
        EXPECT_EQ(fresh.events(), c.events) << c.name;
    }
}

TEST_F(DovecotWatcher, MailFromAnotherClientWakesTheIdleAndIsCachedByTheShortPass)
{
    add_messages("INBOX", 2, 100);
    app.ports.window.focused = false;
    auto sleeps = std::make_shared<Sleeps>();
    test::CapturedStderr err;
    auto task = start("INBOX", recorded(sleeps));
    // The full pass: the cycle's event, then the maintenance pass's. A first synchronisation
    // announces nothing.
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") == 2; }));
    EXPECT_EQ(cached("INBOX", "subject = 'Message 100'"), 1);
    EXPECT_TRUE(app.notifier.shown().empty());

    add_messages("INBOX", 1, 102);
    ASSERT_TRUE(eventually([&] { return cached("INBOX", "subject = 'Message 102'") == 1; }));
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") == 3; }));
    // Only the message above the UIDs cached before the cycle is new; its body came ahead of time.
    ASSERT_TRUE(eventually([&] { return app.notifier.shown().size() == 1; }));
    EXPECT_EQ(app.notifier.shown()[0].summary, "Sender 102");
    EXPECT_EQ(app.notifier.shown()[0].body, "<b>Message 102</b>\nBody 102");
    EXPECT_EQ(cached("INBOX", "subject = 'Message 102' AND raw IS NOT NULL"), 1);
    task.abort();
    task.join_blocking();
    // A short pass after new data: one event, no maintenance; and the abort says nothing.
    EXPECT_EQ(app.count("mail-changed"), 3);
    EXPECT_EQ(sleeps->size(), 0u);
    for (const auto& line : err.lines())
        EXPECT_FALSE(line.starts_with("watcher of")) << line;
}

TEST_F(DovecotWatcher, AnIdleThatReachesItsLimitIsFollowedByAFullPass)
{
    auto sleeps = std::make_shared<Sleeps>();
    auto task = start("INBOX", recorded(sleeps, 1s));
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") >= 2; }));
    create_mailbox("Later");
    ASSERT_TRUE(eventually([&] {
        return app.scalar("SELECT count(*) FROM folder WHERE account = '" + dovecot_user() + "' AND name = 'Later'") == 1;
    }));
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") >= 6; }));
    task.abort();
    task.join_blocking();
    EXPECT_EQ(sleeps->size(), 0u);
}

// Aborted while the scripted server keeps silent: in the folder synchronisation (lock held) or in
// the INBOX body prefetch (mark held).
TEST_F(DovecotWatcher, AbortReleasesTheAccountLockAndThePrefetchMark)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv scoped;
    scoped.set("SSL_CERT_FILE", pki.ca_file);
    const std::vector<std::string> login = {"S: * OK ready", "C: A1 LOGIN", "S: A1 OK in"};
    const std::string header = "Subject: Hello\r\nFrom: a@b.c\r\n\r\n";

    {
        auto script = login;
        script.insert(script.end(), {"C: A2 SELECT \"Work\"", "W"});
        test::FakeImapServer server(pki, script);
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "Work"));
        auto lock = fresh.state().account_lock(dovecot_user());
        ASSERT_TRUE(eventually([&] { return lock->is_locked(); }));
        task.abort();
        task.join_blocking();
        EXPECT_FALSE(lock->is_locked());
        EXPECT_EQ(err.text(), "");
    }
    {
        auto script = login;
        script.insert(script.end(),
            {"C: A2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: A2 OK done", "C: A3 SELECT \"INBOX\"", "S: * 1 EXISTS",
                "S: * OK [UIDVALIDITY 7] v", "S: A3 OK done", "C: A4 FETCH 1:1 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
                "S: * 1 FETCH (FLAGS () UID 5 RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
                "R: Subject: Hello\\r\\nFrom: a@b.c\\r\\n\\r\\n)\\r\\n", "S: A4 OK done", "C: A5 UID FETCH 5 (UID BODY.PEEK[])", "W"});
        test::FakeImapServer server(pki, script);
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "INBOX"));
        ASSERT_TRUE(eventually([&] { return fresh.count("mail-changed") == 1; }));
        std::this_thread::sleep_for(200ms); // into the body download, which never answers
        EXPECT_FALSE(fresh.state().begin_prefetch(dovecot_user()));
        task.abort();
        task.join_blocking();
        EXPECT_TRUE(fresh.state().begin_prefetch(dovecot_user()));
        EXPECT_FALSE(fresh.state().account_lock(dovecot_user())->is_locked());
        EXPECT_EQ(err.text(), "");
        auto received = server.received();
        EXPECT_EQ(received.back(), "A5 UID FETCH 5 (UID BODY.PEEK[])");
    }
}

async::Awaitable<Result<void>> maintain(app::AppHandle app, std::vector<std::string> extra_rows, bool prepare)
{
    const imap::Credential credential {imap::Credential::Kind::Password, env_text("QM_DOVECOT_PASSWORD")};
    QM_CO_TRY(auto session, co_await imap::connect_imap(dovecot_user(), "localhost", dovecot_port(), credential));
    auto state = app->state();
    if (prepare) {
        QM_CO_TRY_VOID(co_await sync::sync_folder_list(*session, state->pool, dovecot_user()));
        QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, state->pool, dovecot_user(), "INBOX"));
        QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, state->pool, dovecot_user(), "notification"));
    }
    if (!extra_rows.empty()) {
        QM_CO_TRY(auto rows, co_await db::folders_with_unread(state->pool, dovecot_user()));
        std::vector<sync::ServerFolder> folders;
        for (const auto& row : rows)
            folders.push_back({row.name, row.display, row.role, row.depth, static_cast<std::uint32_t>(folders.size())});
        for (const auto& name : extra_rows)
            folders.push_back({name, name, std::nullopt, 0, static_cast<std::uint32_t>(folders.size())});
        auto replace = [&](db::Connection& c) { return sync::replace_folder_list(c, dovecot_user(), folders); };
        QM_CO_TRY_VOID(co_await state->pool.run(std::move(replace)));
    }
    co_return co_await inbox_maintenance(app, *session, dovecot_user());
}

TEST_F(DovecotWatcher, MaintenanceSyncsUnwatchedFoldersBackfillsEveryFolderAndEndsOnInbox)
{
    create_mailbox("notification");
    create_mailbox("Archive");
    add_messages("notification", 1, 200);
    add_messages("Archive", 2, 210);

    auto prepared = async::block_on(maintain(app.app, {}, true));
    ASSERT_TRUE(prepared) << app_error_display(prepared.error());
    // The watch target's row loses its Message-ID, and the server gets mail the pass must not fetch.
    app.sql("UPDATE message SET message_id = NULL WHERE mailbox = 'notification'");
    add_messages("notification", 1, 201);
    app.ports.events.taken();

    test::CapturedStderr err;
    auto done = async::block_on(maintain(app.app, {"Gone", "Inbox"}, false));
    ASSERT_TRUE(done) << app_error_display(done.error());
    EXPECT_EQ(app.count("mail-changed"), 1);
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_TRUE(lines[0].starts_with("sync of " + dovecot_user() + "/Gone failed: no response: ")) << lines[0];

    EXPECT_EQ(cached("Archive"), 2);
    EXPECT_EQ(cached("notification"), 1);
    EXPECT_EQ(cached("notification", "message_id = 'm200@example.org'"), 1);
    // Not INBOX byte for byte, so synchronised like any other folder (the server matches it to its inbox).
    EXPECT_GT(cached("Inbox"), 0);
}

TEST_F(DovecotWatcher, MaintenanceOfAnAccountWithOnlyInboxCachedStillEndsWithTheEvent)
{
    {
        auto lease = app.pool().acquire();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(sync::replace_folder_list(**lease, dovecot_user(), {{"INBOX", "Inbox", "inbox", 0, 0}}));
    }
    test::CapturedStderr err;
    auto done = async::block_on(maintain(app.app, {}, false));
    ASSERT_TRUE(done) << app_error_display(done.error());
    EXPECT_EQ(app.count("mail-changed"), 1);
    EXPECT_EQ(err.text(), "");
}

} // namespace
} // namespace qm::watcher
