// Folder watchers against the Dovecot that tests/support/dovecot-fixture starts, with passwords in
// the private keyring of tests/support/with-keyring; mail arrives "from another client" through
// doveadm. The abort cases use a scripted server that falls silent at the chosen command. Changes
// made "while the watcher is busy" land at an exact command through the session's trace.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "imap/commands.hpp"
#include "imap/connect.hpp"
#include "secrets/keyring.hpp"
#include "support/dovecot_admin.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/maintenance.hpp"
#include "watcher/supervisor.hpp"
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

// The variable must hold a number: std::stoi throws on anything else, which fails the test.
std::uint16_t dovecot_port() { return static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))); }

// `count` small messages appended to `folder` in one import, numbered from `first`.
void add_messages(const std::string& folder, int count, int first)
{
    // The first number is part of the directory name, and the directory is removed again at the
    // end. Callers pass numbers not used before, which also keeps subjects and Message-IDs unique.
    const std::filesystem::path source = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / ("import-" + std::to_string(first));
    // In the Maildir++ layout INBOX is the root itself and another folder is a subdirectory with a
    // leading dot.
    const std::filesystem::path box = folder == "INBOX" ? source : source / ("." + folder);
    // The root needs the three directories as well, even when the messages go into a subfolder.
    for (auto sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(source / sub);
        std::filesystem::create_directories(box / sub);
    }
    for (int n = first; n < first + count; ++n) {
        char name[32];
        // The ":2," is the Maildir flag part with no flag behind it, so the messages arrive
        // unread.
        std::snprintf(name, sizeof name, "%08d.m%d:2,", n, n);
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the import reads it.
        std::ofstream(box / "cur" / name) << "From: Sender " << n << " <s" << n << "@example.org>\r\n"
                                          << "To: me@example.org\r\nSubject: Message " << n << "\r\n"
                                          << "Message-ID: <m" << n << "@example.org>\r\n\r\nBody " << n << "\r\n";
    }
    // Lets the import read the tree under whatever user doveadm works.
    ASSERT_EQ(std::system(("chmod -R a+rwX " + shell_quoted(source.string())).c_str()), 0);
    doveadm("import " + user_arg() + "maildir:" + shell_quoted(source.string()) + " '' mailbox " + shell_quoted(folder));
    std::filesystem::remove_all(source);
}

// A loopback port that nothing listens on.
std::uint16_t closed_port()
{
    // Port 0 makes the system choose a free port, getsockname() tells which, and closing the
    // socket without listen() leaves a number where connections are refused.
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

// The assertion leaves this helper only, not the calling test. A test may leave a wrong or deleted
// password behind; SetUp() stores the right one again.
void store_secret(const std::string& secret)
{
    auto stored = async::block_on(secrets::set_secret(dovecot_user(), secret));
    ASSERT_TRUE(stored) << stored.error().text();
}

// Nothing here notifies it, so a coroutine that waits on it stays suspended until its task is
// aborted.
async::Notify g_never;

// The retry sleeps, recorded in whole seconds instead of slept; `on_sleep` runs before each
// returns, and from the `stop_at`-th on the sleep never returns.
struct Sleeps {
    // Guards the list, which the watcher's task extends while the test polls it.
    std::mutex mutex;
    std::vector<long> seconds;
    // To be set before the watcher starts, because it is read without the lock.
    std::function<void(std::size_t)> on_sleep;
    // More sleeps than a test here is expected to reach, so by default the recorded sleeps all
    // return at once.
    std::size_t stop_at = 1000;

    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return seconds.size();
    }
};

// Takes the shared pointer by value, so the record lives as long as the suspended coroutine does.
async::Awaitable<void> recorded_sleep(std::shared_ptr<Sleeps> sleeps, Duration duration)
{
    std::size_t n;
    {
        std::lock_guard lock(sleeps->mutex);
        sleeps->seconds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
        n = sleeps->seconds.size();
    }
    // Called after the lock is released, so the callback may use size() and may take its time. The
    // watcher waits for it, so a change made here is in place before the next attempt.
    if (sleeps->on_sleep)
        sleeps->on_sleep(n);
    // With stop_at = 10 the tenth sleep is recorded and then held, so the list stays at exactly
    // ten entries until the abort.
    if (n >= sleeps->stop_at)
        co_await g_never.wait();
}

// Replaces the sleep between retries alone; the limit of an IDLE still runs in real time and can
// be shortened separately.
WatchTimers recorded(std::shared_ptr<Sleeps> sleeps, Duration idle_limit = kIdleLimit)
{
    return {[sleeps](Duration d) { return recorded_sleep(sleeps, d); }, idle_limit};
}

class DovecotWatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Needed before every test, because some of them store a wrong password or delete it.
        store_secret(env_text("QM_DOVECOT_PASSWORD"));
        app.save({test::account_at(dovecot_user(), "localhost", dovecot_port())});
    }

    // The task works on the fixture's app, so a test aborts and joins it before it ends.
    async::TaskHandle start(std::string folder, WatchTimers timers)
    {
        return async::spawn(watch_folder(app.app, dovecot_user(), std::move(folder), std::move(timers)));
    }

    // The condition is pasted into the SQL as it stands; the default "1" is true for every row of
    // the folder.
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
    // Replaces the account from SetUp(), so the first connection attempts are refused.
    app.save({test::account_at(dovecot_user(), "localhost", closed)});
    auto sleeps = std::make_shared<Sleeps>();
    sleeps->stop_at = 10;
    sleeps->on_sleep = [&](std::size_t n) {
        // The server becomes reachable after the eighth failure and unreachable again after the
        // session that followed.
        if (n == 8)
            (void)settings::save_accounts({test::account_at(dovecot_user(), "localhost", real)});
        if (n == 9)
            (void)settings::save_accounts({test::account_at(dovecot_user(), "localhost", closed)});
    };
    test::CapturedStderr err;
    auto task = start("INBOX", recorded(sleeps));
    // The event shows that a cycle has completed, which is what sets the delay back to its start.
    // Kicking the user earlier could end the session before that.
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") >= 1; }));
    // Ends the live session, which is the ninth failure. Its sleep closes the port again, so the
    // tenth attempt fails as well.
    doveadm("kick " + shell_quoted(dovecot_user()));
    ASSERT_TRUE(eventually([&] { return sleeps->size() == 10; }));
    task.abort();
    task.join_blocking();

    // The delay doubles from 5 s: 5, 10, 20, 40, 80, 160, then 320 capped to 300 and 300 again.
    // The completed cycle sets it back, so the last two are 5 and 10.
    const std::vector<long> expected = {5, 10, 20, 40, 80, 160, 300, 300, 5, 10};
    EXPECT_EQ(sleeps->seconds, expected);
    // The kick may also land inside the maintenance pass, whose own lines are not counted here.
    std::vector<std::string> lines;
    for (auto& line : err.lines())
        if (line.starts_with("watcher of "))
            lines.push_back(std::move(line));
    // An assertion rather than an expectation, because the loop below indexes both lists with the
    // same number.
    ASSERT_EQ(lines.size(), expected.size()) << err.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("watcher of " + dovecot_user() + "/INBOX: ")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("; retrying in " + std::to_string(expected[i]) + "s")) << lines[i];
    }
    EXPECT_TRUE(lines[0].find("network error: ") != std::string::npos) << lines[0];
}

// None of these situations is cured by waiting, so the watcher has to end by itself: no retry, no
// line on stderr, and an event in one case only.
TEST_F(DovecotWatcher, StopsSilentlyWhenNotSetUpOrRejectedAndOnlyTheInboxWatcherTellsThePage)
{
    struct StopCase {
        std::string name;
        std::function<void(test::WatcherApp&)> arrange;
        std::string folder;
        std::vector<std::pair<std::string, std::string>> events;
    };
    // The event's payload is a JSON string, hence the quotes around the user. The last case shows
    // that the folder name is compared byte for byte: "Inbox" is not the INBOX watcher.
    const std::vector<StopCase> cases = {
        {"missing account", [](test::WatcherApp& a) { a.save({}); }, "INBOX", {}},
        {"missing secret", [](test::WatcherApp&) { ASSERT_TRUE(async::block_on(secrets::delete_secret(dovecot_user()))); }, "INBOX", {}},
        {"rejected login of INBOX", [](test::WatcherApp&) { store_secret("wrong"); }, "INBOX",
            {{"auth-failed", "\"" + dovecot_user() + "\""}}},
        {"rejected login of another folder", [](test::WatcherApp&) { store_secret("wrong"); }, "Sent", {}},
        {"rejected login of a folder spelled Inbox", [](test::WatcherApp&) { store_secret("wrong"); }, "Inbox", {}},
    };
    for (const auto& c : cases) {
        // An app of its own for each case, so that events and cached rows do not mix.
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", dovecot_port())});
        // The case before may have deleted the password or stored a wrong one. This has to come
        // before arrange(), which may do so again.
        store_secret(env_text("QM_DOVECOT_PASSWORD"));
        c.arrange(fresh);
        auto sleeps = std::make_shared<Sleeps>();
        // A watcher that wrongly retries is held at its first sleep instead of looping, and the
        // count below shows it.
        sleeps->stop_at = 1;
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), c.folder, recorded(sleeps)));
        const bool ended = eventually([&] { return task.is_finished(); });
        // The task uses objects of this iteration, so even one that failed to end must be gone
        // before they are destroyed.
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
    // On the server before the watcher starts, so these messages belong to the first
    // synchronisation.
    add_messages("INBOX", 2, 100);
    app.ports.window.focused = false;
    auto sleeps = std::make_shared<Sleeps>();
    test::CapturedStderr err;
    auto task = start("INBOX", recorded(sleeps));
    // The full pass: the cycle's event, then the maintenance pass's (the HIGHESTMODSEQ of its
    // return to INBOX shows that nothing changed there meanwhile). A first synchronisation
    // announces nothing.
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") == 2; }));
    EXPECT_EQ(cached("INBOX", "subject = 'Message 100'"), 1);
    // The cycle has ended by now, so a notification for messages 100 and 101 would already have
    // been shown.
    EXPECT_TRUE(app.notifier.shown().empty());

    // Arrives while the watcher is past its full pass; no fetch but the one triggered by the
    // server's report can bring it in soon.
    add_messages("INBOX", 1, 102);
    ASSERT_TRUE(eventually([&] { return cached("INBOX", "subject = 'Message 102'") == 1; }));
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") == 3; }));
    // Only the message above the UIDs cached before the cycle is new; its body came ahead of time.
    ASSERT_TRUE(eventually([&] { return app.notifier.shown().size() == 1; }));
    EXPECT_EQ(app.notifier.shown()[0].summary, "Sender 102");
    EXPECT_EQ(app.notifier.shown()[0].body, "<b>Message 102</b>\nBody 102");
    // The raw text is stored although no one opened the message: the short pass downloads the body
    // too.
    EXPECT_EQ(cached("INBOX", "subject = 'Message 102' AND raw IS NOT NULL"), 1);
    // Stopped before the final counts, so that no later pass can change them.
    task.abort();
    task.join_blocking();
    // A short pass after new data: one event, no maintenance; and the abort says nothing.
    EXPECT_EQ(app.count("mail-changed"), 3);
    EXPECT_EQ(sleeps->size(), 0u);
    // Only the watcher's own lines are ruled out; other lines on stderr do not fail the test.
    for (const auto& line : err.lines())
        EXPECT_FALSE(line.starts_with("watcher of")) << line;
}

TEST_F(DovecotWatcher, AnIdleThatReachesItsLimitIsFollowedByAFullPass)
{
    auto sleeps = std::make_shared<Sleeps>();
    // The limit of one second takes the place of the usual one, so full passes follow each other
    // quickly.
    auto task = start("INBOX", recorded(sleeps, 1s));
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") >= 2; }));
    // A new folder is nothing the session idling in INBOX gets told about. It enters the cache
    // through the folder list, which a full pass reads.
    create_mailbox("Later");
    ASSERT_TRUE(eventually([&] {
        return app.scalar("SELECT count(*) FROM folder WHERE account = '" + dovecot_user() + "' AND name = 'Later'") == 1;
    }));
    // A full pass brings two events, one from the cycle and one from the maintenance, so six of
    // them take three passes.
    ASSERT_TRUE(eventually([&] { return app.count("mail-changed") >= 6; }));
    task.abort();
    task.join_blocking();
    // Reaching the limit is the normal end of an IDLE, not a failure that leads to a retry.
    EXPECT_EQ(sleeps->size(), 0u);
}

// Aborted while the scripted server keeps silent: in the folder synchronisation (lock held) or in
// the INBOX body prefetch (mark held).
TEST_F(DovecotWatcher, AbortReleasesTheAccountLockAndThePrefetchMark)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv scoped;
    // OpenSSL takes its trusted roots from this file, so the client accepts the scripted server's
    // certificate for localhost.
    scoped.set("SSL_CERT_FILE", pki.ca_file);
    // In a script "S:" is a line the server sends and "C:" a command it waits for. "R:" is raw
    // text with its line breaks written as escapes, and "W" keeps the connection open in silence.
    const std::vector<std::string> login = {"S: * OK ready", "C: A1 LOGIN", "S: A1 OK in"};
    // Only its length is used: it gives the octet count of the literal in the script. The "R:"
    // line repeats the same text, so both must be changed together.
    const std::string header = "Subject: Hello\r\nFrom: a@b.c\r\n\r\n";

    {
        auto script = login;
        // A folder other than INBOX is selected right after the login, without a capability query
        // or folder list. The silence here falls into the synchronisation, which holds the account
        // lock.
        script.insert(script.end(), {"C: A2 SELECT \"Work\"", "W"});
        test::FakeImapServer server(pki, script);
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "Work"));
        // Fetched before the abort, so the test looks at the very lock the watcher took.
        auto lock = fresh.state().account_lock(dovecot_user());
        ASSERT_TRUE(eventually([&] { return lock->is_locked(); }));
        task.abort();
        // abort() only asks the task to stop; the lock is free for certain once the task has been
        // joined.
        task.join_blocking();
        EXPECT_FALSE(lock->is_locked());
        EXPECT_EQ(err.text(), "");
    }
    {
        auto script = login;
        // Goes through folder list and headers for one message with UID 5, then falls silent when
        // its body is requested.
        script.insert(script.end(),
            {"C: A2 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: A2 OK done", "C: A3 LIST \"\" *", "S: * LIST () \"/\" INBOX",
                "S: A3 OK done", "C: A4 SELECT \"INBOX\"", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 7] v", "S: A4 OK done",
                "C: A5 FETCH 1:1 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
                "S: * 1 FETCH (FLAGS () UID 5 RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
                "R: Subject: Hello\\r\\nFrom: a@b.c\\r\\n\\r\\n)\\r\\n", "S: A5 OK done", "C: A6 UID FETCH 5 (UID BODY.PEEK[])", "W"});
        test::FakeImapServer server(pki, script);
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "INBOX"));
        // The event comes after the synchronisation and before the body download, so the account
        // lock is no longer the point here.
        ASSERT_TRUE(eventually([&] { return fresh.count("mail-changed") == 1; }));
        std::this_thread::sleep_for(200ms); // into the body download, which never answers
        // Fails because the watcher holds the mark. The same call after the join succeeds, which
        // shows that the abort gave it back.
        EXPECT_FALSE(fresh.state().begin_prefetch(dovecot_user()));
        task.abort();
        task.join_blocking();
        EXPECT_TRUE(fresh.state().begin_prefetch(dovecot_user()));
        EXPECT_FALSE(fresh.state().account_lock(dovecot_user())->is_locked());
        EXPECT_EQ(err.text(), "");
        auto received = server.received();
        // Confirms that the silence was met at the body download and not at an earlier command.
        EXPECT_EQ(received.back(), "A6 UID FETCH 5 (UID BODY.PEEK[])");
    }
}

TEST_F(DovecotWatcher, AnUnreadableNamespaceAnswerStillLetsTheInboxWatcherSync)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv scoped;
    scoped.set("SSL_CERT_FILE", pki.ca_file);
    const std::string header = "Subject: Hello\r\nFrom: a@b.c\r\n\r\n";
    // The prefix INBOX. stands without quotes, where the NAMESPACE reply needs a string. LIST and
    // SELECT are expected to follow all the same, and the script ends in the body download.
    const std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN", "S: A1 OK in", "C: A2 CAPABILITY",
        "S: * CAPABILITY IMAP4rev1 NAMESPACE", "S: A2 OK done", "C: A3 NAMESPACE", "S: * NAMESPACE ((INBOX. \".\")) NIL NIL",
        "S: A3 OK done", "C: A4 LIST \"\" *", "S: * LIST () \".\" INBOX", "S: A4 OK done", "C: A5 SELECT \"INBOX\"", "S: * 1 EXISTS",
        "S: * OK [UIDVALIDITY 7] v", "S: A5 OK done", "C: A6 FETCH 1:1 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
        "S: * 1 FETCH (FLAGS () UID 5 RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
        "R: Subject: Hello\\r\\nFrom: a@b.c\\r\\n\\r\\n)\\r\\n", "S: A6 OK done", "C: A7 UID FETCH 5 (UID BODY.PEEK[])", "W"};
    test::FakeImapServer server(pki, script);
    test::WatcherApp fresh;
    fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
    test::CapturedStderr err;
    auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "INBOX"));
    ASSERT_TRUE(eventually([&] { return fresh.count("mail-changed") == 1; })) << err.text();
    task.abort();
    task.join_blocking();
    // The LIST reply still filled the folder table with its one entry.
    EXPECT_EQ(fresh.scalar("SELECT count(*) FROM folder WHERE account = '" + dovecot_user() + "'"), 1);
    const auto lines = err.lines();
    // One line for the unreadable answer and nothing else: the session goes on without a retry.
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_TRUE(lines[0].starts_with("folder list: unreadable NAMESPACE answer")) << lines[0];
    EXPECT_EQ(server.received().back(), "A7 UID FETCH 5 (UID BODY.PEEK[])");
}

// Runs one maintenance pass on a session of its own, without a watcher around it. The first step
// that fails ends the coroutine with its error. With `prepare` the cache is filled first;
// `extra_rows` adds folder names to the cached list that the server need not know.
async::Awaitable<Result<void>> maintain(AppHandle app, std::vector<std::string> extra_rows, bool prepare)
{
    const imap::Credential credential {imap::Credential::Kind::Password, env_text("QM_DOVECOT_PASSWORD")};
    QM_CO_TRY(auto session, co_await imap::connect_imap(dovecot_user(), "localhost", dovecot_port(), credential));
    auto state = app->state();
    if (prepare) {
        QM_CO_TRY_VOID(co_await sync::sync_folder_list(*session, state->pool, dovecot_user()));
        QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, state->pool, dovecot_user(), "INBOX"));
        QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, state->pool, dovecot_user(), "notification"));
    }
    // The list is replaced as a whole, so the rows already cached are read first and written back
    // with the extra names behind them.
    if (!extra_rows.empty()) {
        QM_CO_TRY(auto rows, co_await db::folders_with_unread(state->pool, dovecot_user()));
        std::vector<sync::ServerFolder> folders;
        // The size before the insertion becomes the sort position: 0 for the first row, 1 for the
        // second, and on through the extra names.
        for (const auto& row : rows)
            folders.push_back({row.name, row.display, row.role, row.depth, static_cast<std::uint32_t>(folders.size())});
        for (const auto& name : extra_rows)
            folders.push_back({name, name, std::nullopt, 0, static_cast<std::uint32_t>(folders.size())});
        // Holds the folders by reference. They live in the coroutine's frame until the awaited
        // call below has finished.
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

    // Fills the cache and runs a first pass, so the second one below starts from a known state.
    auto prepared = async::block_on(maintain(app.app, {}, true));
    ASSERT_TRUE(prepared) << app_error_display(prepared.error());
    // The watch target's row loses its Message-ID, and the server gets mail the pass must not fetch.
    app.sql("UPDATE message SET message_id = NULL WHERE mailbox = 'notification'");
    // Shows that the pass leaves this folder's synchronisation to the folder's own watcher: the
    // count below must stay at 1.
    add_messages("notification", 1, 201);
    // Drops the events of the first pass, so the one counted below comes from the second.
    app.ports.events.taken();

    test::CapturedStderr err;
    // The server has no folder "Gone". Its failure gives one line, and the pass still reaches its
    // end and its event.
    auto done = async::block_on(maintain(app.app, {"Gone", "Inbox"}, false));
    ASSERT_TRUE(done) << app_error_display(done.error());
    EXPECT_EQ(app.count("mail-changed"), 1);
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_TRUE(lines[0].starts_with("sync of " + dovecot_user() + "/Gone failed: no response: ")) << lines[0];

    EXPECT_EQ(cached("Archive"), 2);
    EXPECT_EQ(cached("notification"), 1);
    // The missing Message-ID was fetched again, without its angle brackets, although the folder
    // itself was not synchronised.
    EXPECT_EQ(cached("notification", "message_id = 'm200@example.org'"), 1);
    // Not INBOX byte for byte, so synchronised like any other folder (the server matches it to its inbox).
    EXPECT_GT(cached("Inbox"), 0);
}

TEST_F(DovecotWatcher, MaintenanceOfAnAccountWithOnlyInboxCachedStillEndsWithTheEvent)
{
    {
        auto lease = app.pool().acquire();
        // The braces give the connection back to the pool before the maintenance pass asks for
        // one.
        ASSERT_TRUE(lease);
        // A list with INBOX alone leaves the pass no other folder to visit; it must still end with
        // its event.
        ASSERT_TRUE(sync::replace_folder_list(**lease, dovecot_user(), {{"INBOX", "Inbox", "inbox", 0, 0}}));
    }
    test::CapturedStderr err;
    auto done = async::block_on(maintain(app.app, {}, false));
    ASSERT_TRUE(done) << app_error_display(done.error());
    EXPECT_EQ(app.count("mail-changed"), 1);
    EXPECT_EQ(err.text(), "");
}

// A watcher's session as its trace shows it: the client's lines, and one change of the mailbox
// made from inside the trace, on the watcher's own thread, at the first line that `moment`
// accepts: before that command goes out ('C') or right after that answer was read ('S').
struct SessionLines {
    using Moment = std::function<bool(char direction, std::string_view line, const std::vector<std::string>& sent)>;
    // Called with the lock held and given the sent lines for that reason. It must not call
    // lines(), changed() or idling(), which would lock the same mutex again.
    Moment moment;
    // Runs at most once. Both functions have to be set before a session is attached.
    std::function<void()> change;

    // The trace keeps a bare pointer to this object, which must therefore outlive the session.
    // traced() sees to that by holding a shared pointer in the timers.
    void attach(imap::Session& session)
    {
        session.set_trace([this](char direction, std::string_view line) {
            bool now = false;
            {
                std::lock_guard lock(mutex);
                // The command is recorded before the moment is asked, so the last entry of `sent`
                // is the command about to go out, or the one an incoming line answers.
                if (direction == 'C')
                    sent.emplace_back(line);
                // After the first hit the moment is no longer asked, so later lines that would
                // match change nothing.
                now = !fired && moment && moment(direction, line, sent);
                fired = fired || now;
            }
            // Outside the lock, since doveadm takes time and the test polls meanwhile. The session
            // stands still until the change is made, which fixes its place between two lines.
            if (now)
                change();
        });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    bool changed()
    {
        std::lock_guard lock(mutex);
        return fired;
    }
    // Whether the last command sent is IDLE.
    bool idling()
    {
        std::lock_guard lock(mutex);
        // A command counts as sent once the trace has seen it, just before it goes out. After the
        // IDLE ends, its DONE is the last line and this turns false.
        return !sent.empty() && sent.back().ends_with(" IDLE");
    }

    std::mutex mutex;
    std::vector<std::string> sent;
    bool fired = false;
};

// The hook attaches the record to the session the watcher opens; after a reconnect the lines would
// continue in the same list.
WatchTimers traced(std::shared_ptr<Sleeps> sleeps, std::shared_ptr<SessionLines> lines)
{
    auto timers = recorded(sleeps);
    timers.on_session = [lines](imap::Session& session) { lines->attach(session); };
    return timers;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// The comparison is exact, so a SELECT of "Inbox" counts as another folder.
bool selects_inbox(std::string_view line) { return contains(line, " SELECT \"INBOX\""); }
bool selects_other(std::string_view line) { return contains(line, " SELECT ") && !selects_inbox(line); }

// Quoted for the shell, which would read the angle brackets as redirections.
std::string message_id_query(int number) { return "header Message-ID " + shell_quoted("<m" + std::to_string(number) + "@example.org>"); }

// Four moments times three kinds of change. In each run the server changes INBOX while the watcher
// is not idling, and the change has to reach the cache without waiting for the limit of the next
// IDLE.
TEST_F(DovecotWatcher, AChangeWhileTheWatcherIsBusyIsCachedAtOnceNotAfterTheNextFullPass)
{
    // Makes sure there is another folder with mail for the maintenance pass to select.
    create_mailbox("Elsewhere");
    add_messages("Elsewhere", 1, 4000);
    struct NamedMoment {
        std::string name;
        SessionLines::Moment moment;
    };
    const std::vector<NamedMoment> moments = {
        {"during the first fill",
            [](char d, std::string_view line, const auto&) {
                // An empty cache is filled by sequence numbers, "FETCH 1:n". Later passes ask with
                // "UID FETCH", which is excluded here.
                return d == 'C' && contains(line, "BODY.PEEK[HEADER]") && !contains(line, "UID FETCH");
            }},
        {"during the body prefetch", [](char d, std::string_view line, const auto&) { return d == 'C' && contains(line, "(UID BODY.PEEK[])"); }},
        {"during the maintenance pass", [](char d, std::string_view line, const auto&) { return d == 'C' && selects_other(line); }},
        {"right after the final SELECT",
            [](char d, std::string_view line, const std::vector<std::string>& sent) {
                // A SELECT of INBOX also opens the first cycle. Only after another folder has been
                // selected is it the return at the end of the maintenance pass.
                if (d != 'S' || sent.empty() || !selects_inbox(sent.back()) || std::ranges::none_of(sent, selects_other))
                    return false;
                // The tagged reply: for "A9 SELECT ..." the tag is "A9" and the line has to start
                // with "A9 OK". The untagged lines before it do not match.
                return line.starts_with(sent.back().substr(0, sent.back().find(' ')) + " OK");
            }},
    };
    enum class Change { Append, Flag, Expunge };
    int base = 5000;
    for (const auto& [moment_name, moment] : moments) {
        for (auto change : {Change::Append, Change::Flag, Change::Expunge}) {
            // Each run uses its own block of ten numbers, 5010 to 5120 for the twelve runs. At
            // most four are needed, so the runs do not share a Message-ID on the server.
            base += 10;
            const std::string name = moment_name + (change == Change::Append ? ", append" : change == Change::Flag ? ", flag" : ", expunge");
            // Three messages on the server before the watcher starts; the second one changes, or a fourth arrives.
            add_messages("INBOX", 3, base);
            // With base 5010 an append adds message 5013, while a flag change or an expunge hits
            // 5011, the middle one of the three.
            const int target = change == Change::Append ? base + 3 : base + 1;
            // An empty cache for each run, so that the first fill takes place every time; the
            // messages of earlier runs stay on the server.
            test::WatcherApp fresh;
            fresh.save({test::account_at(dovecot_user(), "localhost", dovecot_port())});
            auto lines = std::make_shared<SessionLines>();
            lines->moment = moment;
            // Captures copies, as it runs later on the watcher's own thread.
            lines->change = [change, target] {
                if (change == Change::Append)
                    add_messages("INBOX", 1, target);
                else if (change == Change::Flag)
                    doveadm("flags add " + user_arg() + shell_quoted("\\Seen") + " mailbox INBOX " + message_id_query(target));
                else
                    doveadm("expunge " + user_arg() + "mailbox INBOX " + message_id_query(target));
            };
            const auto rows = [&](const std::string& where) {
                return fresh.scalar("SELECT count(*) FROM message WHERE mailbox = 'INBOX' AND " + where);
            };
            const std::string subject = "subject = 'Message " + std::to_string(target) + "'";
            // The two messages that are not changed. Their presence shows that the fill has really
            // happened.
            const std::string others = "subject IN ('Message " + std::to_string(base) + "', 'Message " + std::to_string(base + 2) + "')";
            auto sleeps = std::make_shared<Sleeps>();
            test::CapturedStderr err;
            auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "INBOX", traced(sleeps, lines)));
            // The IDLE limit stays at 300 s: only a pass that follows at once is in time.
            const bool cached = eventually(
                [&] {
                    // Without this check an expunge would pass at once: its message is also
                    // missing from a cache that is still empty.
                    if (!lines->changed() || rows(others) != 2)
                        return false;
                    switch (change) {
                    case Change::Append:
                        return rows(subject) == 1;
                    case Change::Flag:
                        return rows(subject + " AND unread = 0") == 1;
                    case Change::Expunge:
                        return rows(subject) == 0;
                    }
                    return false;
                },
                15s);
            EXPECT_TRUE(cached) << name << ": " << testing::PrintToString(lines->lines());
            // And the watcher settles in IDLE after the pass that took the change.
            EXPECT_TRUE(eventually([&] { return lines->idling(); }, 15s)) << name << ": " << testing::PrintToString(lines->lines());
            task.abort();
            task.join_blocking();
            // A reconnect would also pick the change up; no retry means that the running session
            // did it.
            EXPECT_EQ(sleeps->size(), 0u) << name << ": " << err.text();
        }
    }
}

// The cache as an earlier run of the program left it: the folder list and INBOX.
async::Awaitable<Result<void>> fill_cache(AppHandle app)
{
    const imap::Credential credential {imap::Credential::Kind::Password, env_text("QM_DOVECOT_PASSWORD")};
    QM_CO_TRY(auto session, co_await imap::connect_imap(dovecot_user(), "localhost", dovecot_port(), credential));
    auto state = app->state();
    QM_CO_TRY_VOID(co_await sync::sync_folder_list(*session, state->pool, dovecot_user()));
    QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, state->pool, dovecot_user(), "INBOX"));
    co_return co_await imap::logout(*session);
}

TEST_F(DovecotWatcher, WithNothingChangingTheFullPassGoesStraightIntoIdle)
{
    add_messages("INBOX", 2, 4100);
    // With the cache filled beforehand, the watcher compares and refreshes instead of doing a
    // first fill.
    auto filled = async::block_on(fill_cache(app.app));
    ASSERT_TRUE(filled) << app_error_display(filled.error());
    auto lines = std::make_shared<SessionLines>();
    auto sleeps = std::make_shared<Sleeps>();
    auto task = start("INBOX", traced(sleeps, lines));
    ASSERT_TRUE(eventually([&] { return lines->idling(); }));
    // The trace sees the command before it goes out, so the server is asked as well whether the
    // IDLE has really begun.
    ASSERT_TRUE(eventually([] { return test::sessions_in_idle() == 1; }));
    task.abort();
    task.join_blocking();
    // One cycle of INBOX with one flag refresh, the maintenance pass through the fixture's other
    // folders ending on INBOX, then IDLE: the return shows by its HIGHESTMODSEQ that no flag
    // changed meanwhile, so no short pass follows.
    auto sent = lines->lines();
    // Everything is judged up to the first IDLE; lines after it, such as its DONE, are left out.
    const auto idle = std::ranges::find_if(sent, [](const std::string& line) { return line.ends_with(" IDLE"); });
    ASSERT_NE(idle, sent.end());
    // The first SELECT opens the cycle and the second is the return from the maintenance pass. A
    // short pass after that would add a third.
    EXPECT_EQ(std::count_if(sent.begin(), idle, [](const std::string& line) { return selects_inbox(line); }), 2)
        << testing::PrintToString(sent);
    EXPECT_TRUE(std::any_of(sent.begin(), idle, selects_other)) << testing::PrintToString(sent);
    // Nothing was fetched between the return to INBOX and the IDLE.
    EXPECT_TRUE(selects_inbox(*std::prev(idle))) << testing::PrintToString(sent);
    std::string selected;
    int inbox_refreshes = 0;
    for (auto line = sent.begin(); line != idle; ++line) {
        // Remembers which folder is open, because a fetch does not name its folder. The 8 is the
        // length of " SELECT " with both spaces.
        if (contains(*line, " SELECT "))
            selected = line->substr(line->find(" SELECT ") + 8);
        // Adds 1 for a flag refresh in INBOX. A header fetch does not count, since its item list
        // goes on after FLAGS.
        inbox_refreshes += selected == "\"INBOX\"" && line->ends_with(" (UID FLAGS)");
    }
    EXPECT_EQ(inbox_refreshes, 1) << testing::PrintToString(sent);
}

// Against a scripted server the exact commands show it: a quiet folder's pass ends in IDLE; a
// change reported in the middle of a pass is followed by one more short pass, and then IDLE. The
// SELECT's own data, the flag replies and the body replies are no change.
TEST_F(DovecotWatcher, OnlyAChangeTheServerReportsMidPassDelaysTheIdle)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv scoped;
    scoped.set("SSL_CERT_FILE", pki.ca_file);
    const std::string header = "Subject: Hello\r\nFrom: a@b.c\r\n\r\n";
    // Two script lines for one message: the reply up to the octet count, then the literal with the
    // closing bracket.
    const auto header_reply = [&](int sequence, int uid) {
        return std::vector<std::string> {"S: * " + std::to_string(sequence) + " FETCH (FLAGS () UID " + std::to_string(uid)
                + " RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
            "R: Subject: Hello\\r\\nFrom: a@b.c\\r\\n\\r\\n)\\r\\n"};
    };
    // The count of 3 covers the letter and its line break, "a\r\n".
    const auto body_reply = [](int sequence, int uid) {
        return std::vector<std::string> {"S: * " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) + " BODY[] {3}",
            "R: a\\r\\n)\\r\\n"};
    };
    const auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // Two messages with UIDs 5 and 6, whose bodies are fetched newest first. The script stops
    // before the tagged OK of A4, so that a case can put untagged lines in front of it.
    const std::vector<std::string> first_pass = join({{"S: * OK ready", "C: A1 LOGIN", "S: A1 OK in", "C: A2 SELECT \"Work\"",
                                                          "S: * 2 EXISTS", "S: * 2 RECENT", "S: * FLAGS (\\Seen)",
                                                          "S: * OK [UIDVALIDITY 7] v", "S: * OK [UIDNEXT 7] n", "S: A2 OK done",
                                                          "C: A3 FETCH 1:2 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])"},
        header_reply(1, 5), header_reply(2, 6), {"S: A3 OK done", "C: A4 UID FETCH 6,5 (UID BODY.PEEK[])"}, body_reply(2, 6),
        body_reply(1, 5)});
    struct PassCase {
        std::string name;
        std::vector<std::string> script;
        std::vector<std::string> commands; // after the login
    };
    // In the second case "3 EXISTS" arrives before A4 is finished, so a short pass follows:
    // headers from UID 7 on, flags of 5 and 6, and the body of 7 alone. The "2 EXISTS" of the
    // first SELECT and the "3 EXISTS" of the second lead to no further pass.
    const std::vector<PassCase> cases = {
        {"quiet", join({first_pass, {"S: A4 OK done", "C: A5 IDLE", "S: + idling", "W"}}),
            {"A2 SELECT \"Work\"", "A3 FETCH 1:2 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", "A4 UID FETCH 6,5 (UID BODY.PEEK[])",
                "A5 IDLE"}},
        {"new mail during the body download",
            join({first_pass,
                {"S: * 3 EXISTS", "S: * 1 RECENT", "S: A4 OK done", "C: A5 SELECT \"Work\"", "S: * 3 EXISTS", "S: * 0 RECENT",
                    "S: * OK [UIDVALIDITY 7] v", "S: * OK [UIDNEXT 8] n", "S: A5 OK done",
                    "C: A6 UID FETCH 7:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])"},
                header_reply(3, 7),
                {"S: A6 OK done", "C: A7 UID FETCH 5:6 (UID FLAGS)", "S: * 1 FETCH (UID 5 FLAGS ())", "S: * 2 FETCH (UID 6 FLAGS (\\Seen))",
                    "S: A7 OK done", "C: A8 UID FETCH 7 (UID BODY.PEEK[])"},
                body_reply(3, 7), {"S: A8 OK done", "C: A9 IDLE", "S: + idling", "W"}}),
            {"A2 SELECT \"Work\"", "A3 FETCH 1:2 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", "A4 UID FETCH 6,5 (UID BODY.PEEK[])",
                "A5 SELECT \"Work\"", "A6 UID FETCH 7:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", "A7 UID FETCH 5:6 (UID FLAGS)",
                "A8 UID FETCH 7 (UID BODY.PEEK[])", "A9 IDLE"}},
    };
    for (const auto& c : cases) {
        // A script covers one session. A watcher that reconnected would not get its answers, and
        // the check for no sleeps would fail.
        test::FakeImapServer server(pki, c.script);
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
        auto lines = std::make_shared<SessionLines>();
        auto sleeps = std::make_shared<Sleeps>();
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "Work", traced(sleeps, lines)));
        EXPECT_TRUE(eventually([&] { return lines->idling(); })) << c.name << ": " << testing::PrintToString(lines->lines());
        task.abort();
        task.join_blocking();
        auto received = server.received();
        ASSERT_FALSE(received.empty()) << c.name;
        received.erase(received.begin()); // the login, with the stored password
        // The whole list is compared, so one command too many fails as surely as a missing one.
        EXPECT_EQ(received, c.commands) << c.name;
        EXPECT_EQ(sleeps->size(), 0u) << c.name;
    }
}

// An INBOX watcher's first pass over a filled cache, against a scripted server: one cycle, then
// IDLE. Leaving INBOX for another folder hides flag changes from the session; a server with
// mod-sequences shows in the HIGHESTMODSEQ of the return to INBOX whether any happened, and only
// then does a short pass follow. Without them the short pass always follows.
TEST_F(DovecotWatcher, TheFirstPassOverAFilledCacheIsOneCycleUnlessTheServerShowsAChange)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv scoped;
    scoped.set("SSL_CERT_FILE", pki.ca_file);
    // Written without tags, so that a step can be added to a case without renumbering the steps
    // after it.
    struct Exchange {
        std::string command; // without its tag
        std::vector<std::string> replies; // before the tagged OK, which follows unless the last is "W"
    };
    // The answer to a SELECT of INBOX. A modseq of 0 leaves the HIGHESTMODSEQ line out, as a
    // server without mod-sequences would.
    const auto inbox_state = [](int exists, int uid_next, int modseq) {
        std::vector<std::string> out {"S: * " + std::to_string(exists) + " EXISTS", "S: * OK [UIDVALIDITY 7] v",
            "S: * OK [UIDNEXT " + std::to_string(uid_next) + "] n"};
        if (modseq)
            out.push_back("S: * OK [HIGHESTMODSEQ " + std::to_string(modseq) + "] m");
        return out;
    };
    const std::string header = "Subject: Seven\r\nFrom: a@b.c\r\nMessage-ID: <m7@b.c>\r\n\r\n";
    const auto list = [](bool archive) {
        std::vector<std::string> out {"S: * LIST () \"/\" INBOX"};
        if (archive)
            out.push_back("S: * LIST () \"/\" Archive");
        return out;
    };
    // A server with CONDSTORE gets one command more, the ENABLE after the folder list.
    const auto start = [&](bool condstore, bool archive) {
        std::vector<Exchange> out {{"CAPABILITY", {condstore ? "S: * CAPABILITY IMAP4rev1 CONDSTORE" : "S: * CAPABILITY IMAP4rev1"}},
            {"LIST \"\" *", list(archive)}};
        if (condstore)
            out.push_back({"ENABLE CONDSTORE", {"S: * ENABLED CONDSTORE"}});
        return out;
    };
    // The cache ends at UID 6, so the search for new mail starts at 7. With no untagged reply it
    // finds nothing.
    const Exchange new_mail_none {"UID FETCH 7:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", {}};
    // UID 5 is read in either case, and `six_read` decides about 6. With false the flags equal the
    // cached ones and nothing changes.
    const auto flags = [](bool six_read) {
        return Exchange {"UID FETCH 5:6 (UID FLAGS)",
            {"S: * 1 FETCH (UID 5 FLAGS (\\Seen))", std::string("S: * 2 FETCH (UID 6 FLAGS (") + (six_read ? "\\Seen" : "") + "))"}};
    };
    // The commands of one pass over INBOX without new mail: select, look for new messages, refresh
    // flags.
    const auto cycle = [&](std::vector<std::string> state, bool six_read) {
        return std::vector<Exchange> {{"SELECT \"INBOX\"", std::move(state)}, new_mail_none, flags(six_read)};
    };
    // Archive is empty, so its SELECT is the only command the pass sends for it.
    const auto archive = [](int modseq) {
        std::vector<std::string> out {"S: * 0 EXISTS", "S: * OK [UIDVALIDITY 3] v"};
        if (modseq)
            out.push_back("S: * OK [HIGHESTMODSEQ " + std::to_string(modseq) + "] m");
        return Exchange {"SELECT \"Archive\"", out};
    };
    // The "W" at the end keeps the tagged OK away, and the IDLE stays open.
    const Exchange idle {"IDLE", {"S: + idling", "W"}};
    const auto join = [](std::vector<std::vector<Exchange>> parts) {
        std::vector<Exchange> out;
        for (auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct PassCase {
        std::string name;
        std::vector<Exchange> exchanges; // after the login
        // For example "6" and "5,6": both messages are cached and 6 is the one still unread.
        std::string unread; // the cached UIDs of INBOX still unread at the end, and which are there
        std::string cached;
    };
    // HIGHESTMODSEQ is 20 in the first cycle. If the return shows 20 again, IDLE follows at once;
    // 21 or 22 brings another pass, which begins with its own SELECT of INBOX. Without the value a
    // change cannot be ruled out, so the pass follows even when it finds nothing.
    const std::vector<PassCase> cases = {
        {"only INBOX", join({start(true, false), cycle(inbox_state(2, 7, 20), false), {idle}}), "6", "5,6"},
        {"another folder, INBOX unchanged on the return",
            join({start(true, true), cycle(inbox_state(2, 7, 20), false), {archive(4), {"SELECT \"INBOX\"", inbox_state(2, 7, 20)}, idle}}),
            "6", "5,6"},
        {"another folder, a flag changed meanwhile",
            join({start(true, true), cycle(inbox_state(2, 7, 20), false), {archive(4), {"SELECT \"INBOX\"", inbox_state(2, 7, 21)}},
                cycle(inbox_state(2, 7, 21), true), {idle}}),
            "", "5,6"},
        {"another folder, mail arrived meanwhile",
            join({start(true, true), cycle(inbox_state(2, 7, 20), false), {archive(4), {"SELECT \"INBOX\"", inbox_state(3, 8, 22)}},
                {{"SELECT \"INBOX\"", inbox_state(3, 8, 22)},
                    {"UID FETCH 7:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
                        {"S: * 3 FETCH (FLAGS () UID 7 RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
                            "R: Subject: Seven\\r\\nFrom: a@b.c\\r\\nMessage-ID: <m7@b.c>\\r\\n\\r\\n)\\r\\n"}},
                    flags(false), {"UID FETCH 7 (UID BODY.PEEK[])", {"S: * 3 FETCH (UID 7 BODY[] {3}", "R: a\\r\\n)\\r\\n"}}, idle}}),
            "6,7", "5,6,7"},
        {"a server without mod-sequences",
            join({start(false, true), cycle(inbox_state(2, 7, 0), false), {archive(0), {"SELECT \"INBOX\"", inbox_state(2, 7, 0)}},
                cycle(inbox_state(2, 7, 0), false), {idle}}),
            "6", "5,6"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN", "S: A1 OK in"};
        std::vector<std::string> commands;
        // A1 is the login. In the first case the exchanges run from "A2 CAPABILITY" to "A8 IDLE".
        int tag = 2;
        for (const auto& exchange : c.exchanges) {
            const std::string t = "A" + std::to_string(tag++);
            // The same text serves as the command the server waits for and as the one expected in
            // the comparison below.
            commands.push_back(t + " " + exchange.command);
            script.push_back("C: " + commands.back());
            script.insert(script.end(), exchange.replies.begin(), exchange.replies.end());
            // An exchange without replies gets its tagged OK too; one that ends in "W" gets none.
            if (exchange.replies.empty() || exchange.replies.back() != "W")
                script.push_back("S: " + t + " OK done");
        }
        test::FakeImapServer server(pki, script);
        test::WatcherApp fresh;
        fresh.save({test::account_at(dovecot_user(), "localhost", server.port())});
        // The cache as an earlier run left it: both messages with their bodies and Message-IDs.
        const std::string user = "'" + dovecot_user() + "'";
        // The validity of 7 matches the script, so the cached rows stay usable. Both rows have a
        // body and a Message-ID, which is why the scripts contain no body download or Message-ID
        // fetch for them.
        fresh.sql("INSERT INTO folder (account, name, display, role, depth, sort) VALUES (" + user + ", 'INBOX', 'Inbox', 'inbox', 0, 0);"
            + "INSERT INTO mailbox (account, name, uid_validity) VALUES (" + user + ", 'INBOX', 7);"
            + "INSERT INTO message (account, mailbox, uid, subject, size, unread, message_id, raw) VALUES (" + user
            + ", 'INBOX', 5, 'Five', 1, 0, 'm5@b.c', 'x'), (" + user + ", 'INBOX', 6, 'Six', 1, 1, 'm6@b.c', 'x');");
        auto lines = std::make_shared<SessionLines>();
        auto sleeps = std::make_shared<Sleeps>();
        test::CapturedStderr err;
        auto task = async::spawn(watch_folder(fresh.app, dovecot_user(), "INBOX", traced(sleeps, lines)));
        EXPECT_TRUE(eventually([&] { return lines->idling(); }, 10s)) << c.name << ": " << testing::PrintToString(lines->lines());
        task.abort();
        task.join_blocking();
        auto received = server.received();
        ASSERT_FALSE(received.empty()) << c.name;
        received.erase(received.begin()); // the login, with the stored password
        EXPECT_EQ(received, commands) << c.name;
        // Lists the matching UIDs in ascending order with commas, such as "6,7". It looks at 5 to
        // 7, the ones the scripts use.
        const auto uids = [&](const std::string& where) {
            std::string out;
            for (int uid = 5; uid <= 7; ++uid)
                if (fresh.scalar("SELECT count(*) FROM message WHERE mailbox = 'INBOX' AND uid = " + std::to_string(uid) + " AND " + where))
                    out += (out.empty() ? "" : ",") + std::to_string(uid);
            return out;
        };
        EXPECT_EQ(uids("unread = 1"), c.unread) << c.name;
        EXPECT_EQ(uids("1"), c.cached) << c.name;
        // The scripted session was enough; a failure would have led to a recorded sleep.
        EXPECT_EQ(sleeps->size(), 0u) << c.name << ": " << err.text();
    }
}

// An empty cache knows no folder to watch until the INBOX watcher's first folder list: the
// supervisor must start the named folders' watchers then, not a period later.
TEST_F(DovecotWatcher, AFirstStartWatchesTheWatchedFoldersOnceTheFolderListIsKnown)
{
    create_mailbox("Orders");
    create_mailbox("Alerts");
    // On the server before the start, so messages 700 and 710 belong to the first synchronisation
    // and must not be announced.
    add_messages("Orders", 1, 700);
    add_messages("Alerts", 1, 710);
    auto account = test::account_at(dovecot_user(), "localhost", dovecot_port());
    // Saved before the supervisor starts, while the cache does not yet know either folder.
    account.watched = std::set<std::string> {"Alerts", "Orders"};
    app.save({account});
    app.ports.window.focused = false;
    const auto started = std::chrono::steady_clock::now();
    {
        // Declared before the loop that uses it, and destroyed only after the loop has been
        // aborted and joined.
        WatcherSupervisor supervisor(app.app);
        auto loop = async::spawn(supervise(supervisor, app.state()));
        // By now both folder watchers must have finished their first synchronisation. A watcher
        // started later would take 701 or 711 for old mail, cache it without a notification and
        // fail the check below.
        std::this_thread::sleep_until(started + 5s);
        add_messages("Orders", 1, 701);
        add_messages("Alerts", 1, 711);
        // Searches the notification text for the subject, since the two folders may announce in
        // either order.
        const auto announced = [&](const std::string& subject) {
            for (const auto& shown : app.notifier.shown())
                if (shown.body.find(subject) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(eventually(
            [&] {
                return cached("Orders", "subject = 'Message 701'") == 1 && cached("Alerts", "subject = 'Message 711'") == 1
                    && announced("Message 701") && announced("Message 711");
            },
            5s))
            << app.notifier.shown().size() << " shown";
        // The first synchronisation of each folder announced nothing.
        EXPECT_FALSE(announced("Message 700"));
        // Checked after the new messages were announced, when a notification for the older ones
        // would have been shown as well.
        EXPECT_FALSE(announced("Message 710"));
        loop.abort();
        loop.join_blocking();
    }
}

} // namespace
} // namespace qm::watcher
