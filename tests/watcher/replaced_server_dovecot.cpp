// An account re-saved with the same e-mail on another IMAP server, while the supervisor and its
// watchers run. The old server is the Dovecot that tests/support/dovecot-fixture starts for the
// suite ("localhost"); the new one is a second run of the fixture that this suite starts, seeded
// with mail of its own and reached as "127.0.0.1", which its certificate also names. Both hold
// the same user and password; the keyring is the private one of tests/support/with-keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/account_registry.hpp"
#include "commands/sync_folder.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "secrets/keyring.hpp"
#include "support/dovecot_admin.hpp"
#include "sync/server_update.hpp"
#include "watcher/supervisor.hpp"
#include "watcher_fixture.hpp"

namespace qm::watcher {
namespace {

using test::dovecot_user;
using test::env_text;
using test::eventually;
using test::shell_quoted;

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Only the IMAP login is proved; the account has no outgoing server to reach here.
class ImapCheckOnly final : public app::ServerChecks {
public:
    async::Awaitable<Result<void>> imap(settings::AccountConfig config, Credential login) override
    {
        co_return co_await app::live_server_checks().imap(std::move(config), std::move(login));
    }
    async::Awaitable<Result<void>> smtp(settings::AccountConfig, Credential) override { co_return Result<void> {}; }
};

// Runs after the old server's rows are cleared and before "accounts.json" names the new one.
std::function<void()> g_before_the_file_changes;

Result<void> update_after_the_clear(const app::AccountsChange& change)
{
    g_before_the_file_changes();
    return settings::update_accounts(change);
}

async::Awaitable<void> answer_into(std::shared_ptr<std::optional<Result<commands::Json>>> answer, async::Awaitable<Result<commands::Json>> work)
{
    *answer = co_await std::move(work);
}

class ReplacedServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_new = new test::TempDir;
        const auto dir = s_new->path();
        std::filesystem::create_directories(dir / "seed");
        for (int n = 1; n <= 2; ++n)
            std::ofstream(dir / "seed" / (std::to_string(n) + ".eml"), std::ios::binary)
                << "From: Ann <ann@example.org>\r\nTo: " << dovecot_user() << "\r\nSubject: New server " << n
                << "\r\nMessage-ID: <new" << n << "@example.org>\r\n\r\nOn the new server\r\n";
        const std::string start = std::string(QM_DOVECOT_FIXTURE) + " start " + shell_quoted(dir.string()) + " --seed "
            + shell_quoted((dir / "seed").string()) + " >/dev/null";
        ASSERT_EQ(std::system(start.c_str()), 0) << start;
        std::ifstream env(dir / "env");
        for (std::string line; std::getline(env, line);)
            if (line.starts_with("QM_DOVECOT_PORT="))
                s_new_port = static_cast<std::uint16_t>(std::stoi(line.substr(line.find('=') + 1)));
        ASSERT_NE(s_new_port, 0);
        // Each run of the fixture has a CA of its own; both are trusted at once.
        const auto bundle = dir / "both-ca.pem";
        std::ofstream(bundle, std::ios::binary) << file_text(env_text("QM_DOVECOT_CA")) << "\n" << file_text(dir / "ca.pem");
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        setenv("SSL_CERT_FILE", env_text("QM_DOVECOT_CA").c_str(), 1);
        std::system((std::string(QM_DOVECOT_FIXTURE) + " stop " + shell_quoted(s_new->path().string())).c_str());
        delete s_new;
    }
    static inline test::TempDir* s_new = nullptr;
    static inline std::uint16_t s_new_port = 0;

    void SetUp() override
    {
        auto stored = async::block_on(secrets::set_secret(dovecot_user(), env_text("QM_DOVECOT_PASSWORD")));
        ASSERT_TRUE(stored) << stored.error().text();
        app.save({old_account()});
    }
    void TearDown() override
    {
        g_before_the_file_changes = nullptr;
        EXPECT_TRUE(eventually([] { return !test::user_logged_in(); })) << "a session with the old server outlived the test";
    }

    static settings::AccountConfig old_account()
    {
        auto account = test::account_at(dovecot_user(), "localhost", static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))));
        account.smtp_host = "localhost";
        return account;
    }
    static settings::AccountConfig new_account()
    {
        auto account = test::account_at(dovecot_user(), "127.0.0.1", s_new_port);
        account.smtp_host = "127.0.0.1";
        return account;
    }

    // Appends `count` unread messages to the new server's INBOX.
    static void add_to_the_new_server(int count, int first)
    {
        for (int n = first; n < first + count; ++n) {
            const auto file = s_new->path() / ("extra-" + std::to_string(n) + ".eml");
            std::ofstream(file, std::ios::binary) << "From: Ann <ann@example.org>\r\nTo: " << dovecot_user()
                                                  << "\r\nSubject: New server " << n << "\r\nMessage-ID: <new" << n
                                                  << "@example.org>\r\n\r\nOn the new server\r\n";
            const std::string save = "doveadm -c " + shell_quoted((s_new->path() / "dovecot.conf").string()) + " save -u "
                + shell_quoted(dovecot_user()) + " -m INBOX < " + shell_quoted(file.string());
            ASSERT_EQ(std::system(save.c_str()), 0) << save;
        }
    }

    // The new server's INBOX UIDs that match the search query, ascending.
    static std::vector<std::uint32_t> new_server_uids(const std::string& query)
    {
        const std::string search = "doveadm -c " + shell_quoted((s_new->path() / "dovecot.conf").string()) + " search -u "
            + shell_quoted(dovecot_user()) + " mailbox INBOX " + query;
        FILE* pipe = ::popen(search.c_str(), "r");
        std::vector<std::uint32_t> out;
        std::string line;
        for (int c; pipe && (c = std::fgetc(pipe)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            if (auto space = line.rfind(' '); space != std::string::npos)
                out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(space + 1))));
            line.clear();
        }
        if (pipe)
            ::pclose(pipe);
        std::ranges::sort(out);
        return out;
    }

    static std::size_t new_server_uid_count()
    {
        const std::string search = "doveadm -c " + shell_quoted((s_new->path() / "dovecot.conf").string()) + " search -u "
            + shell_quoted(dovecot_user()) + " mailbox INBOX ALL";
        FILE* pipe = ::popen(search.c_str(), "r");
        std::size_t lines = 0;
        for (int c; pipe && (c = std::fgetc(pipe)) != EOF;)
            lines += c == '\n';
        if (pipe)
            ::pclose(pipe);
        return lines;
    }

    std::int64_t cached(const std::string& where)
    {
        return app.scalar("SELECT count(*) FROM message WHERE account = '" + dovecot_user() + "' AND " + where);
    }
    // Every message the old server holds is one that the new one does not.
    std::int64_t from_the_old_server() { return cached("subject NOT LIKE 'New server %'"); }
    std::int64_t from_the_new_server() { return cached("subject LIKE 'New server %'"); }

    test::WatcherApp app;
};

TEST_F(ReplacedServer, NoMessageOfTheOldServerIsCachedOnceTheAccountNamesTheNewOne)
{
    test::add_messages("INBOX", 3);
    {
        WatcherSupervisor supervisor(app.app);
        auto loop = async::spawn(supervise(supervisor, app.state()));
        ASSERT_TRUE(eventually([&] { return from_the_old_server() == 3 && test::sessions_in_idle() == 1; }));

        // Mail reaching the old server once its rows are gone: a watcher still logged in there
        // would cache it (it waits in IDLE), one that was stopped cannot.
        std::int64_t old_rows_after_the_clear = -1;
        g_before_the_file_changes = [&] {
            test::add_messages("INBOX", 1, 100);
            eventually([&] { return from_the_old_server() > 0 || !test::user_logged_in(); });
            old_rows_after_the_clear = from_the_old_server();
        };
        ImapCheckOnly checks;
        const std::string password = env_text("QM_DOVECOT_PASSWORD");
        auto added = async::block_on(app::add_account(app.app->state(), new_account(), password, dovecot_user(),
            Credential::password(password), app::RegistryDeps {secrets::system_keyring(), checks, &update_after_the_clear}));
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(old_rows_after_the_clear, 0);

        // The supervisor's watchers now read the new server only.
        std::int64_t old_rows_seen = 0;
        EXPECT_TRUE(eventually([&] {
            old_rows_seen = std::max(old_rows_seen, from_the_old_server());
            return from_the_new_server() == 2;
        }));
        EXPECT_EQ(old_rows_seen, 0);
        EXPECT_EQ(from_the_old_server(), 0);
        EXPECT_EQ(settings::load_accounts().value(), std::vector<settings::AccountConfig> {new_account()});

        loop.abort();
        loop.join_blocking();
    }
}

// A sync_folder of the account (a click on a notification, the page's start-up sync) that starts
// after the old server's rows are cleared and before the file names the new server.
TEST_F(ReplacedServer, ASyncStartedWhileTheFileStillNamesTheOldServerWaitsForTheNewOne)
{
    test::add_messages("INBOX", 3, 200);
    // Mail already on the new server, with UIDs above every cached one of the old: taken as new
    // if the old server's rows came back before the new INBOX watcher's first pass.
    const auto old_uids = test::server_uids("INBOX");
    ASSERT_FALSE(old_uids.empty());
    const int new_count = static_cast<int>(new_server_uid_count());
    add_to_the_new_server(static_cast<int>(*std::ranges::max_element(old_uids)) + 2 - new_count, 300);
    const std::int64_t on_the_new_server = static_cast<std::int64_t>(new_server_uid_count());
    app.ports.window.focused = false;
    {
        WatcherSupervisor supervisor(app.app);
        auto loop = async::spawn(supervise(supervisor, app.state()));
        ASSERT_TRUE(eventually([&] { return from_the_old_server() == static_cast<std::int64_t>(old_uids.size()) && test::sessions_in_idle() == 1; }));

        async::TaskHandle sync;
        auto answer = std::make_shared<std::optional<Result<commands::Json>>>();
        std::int64_t old_rows_in_the_gap = -1;
        g_before_the_file_changes = [&] {
            const commands::CommandContext context {app.app, app.app->state()};
            sync = async::spawn(answer_into(answer, commands::sync_folder(context, {dovecot_user(), "INBOX"})));
            const auto lock = app.state().account_lock(dovecot_user());
            eventually([&] { return lock->waiting() > 0 || sync.is_finished(); });
            old_rows_in_the_gap = from_the_old_server();
        };
        ImapCheckOnly checks;
        const std::string password = env_text("QM_DOVECOT_PASSWORD");
        auto added = async::block_on(app::add_account(app.app->state(), new_account(), password, dovecot_user(),
            Credential::password(password), app::RegistryDeps {secrets::system_keyring(), checks, &update_after_the_clear}));
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(old_rows_in_the_gap, 0);

        ASSERT_TRUE(sync);
        sync.join_blocking();
        ASSERT_TRUE(*answer);
        auto& answered = **answer;
        ASSERT_TRUE(answered) << answered.error();
        ASSERT_TRUE(answered->is_array());
        EXPECT_EQ(static_cast<std::int64_t>(answered->size()), on_the_new_server);
        for (const auto& row : *answered)
            EXPECT_TRUE(row["subject"].get<std::string>().starts_with("New server ")) << row.dump();

        std::int64_t old_rows_seen = 0;
        EXPECT_TRUE(eventually([&] {
            old_rows_seen = std::max(old_rows_seen, from_the_old_server());
            return from_the_new_server() == on_the_new_server && test::sessions_in_idle() == 0 && app.count("mail-changed") >= 3;
        }));
        EXPECT_EQ(old_rows_seen, 0);
        EXPECT_TRUE(app.notifier.shown().empty()) << app.notifier.shown().size() << " announced";

        loop.abort();
        loop.join_blocking();
    }
}

// The write-back's session stays logged in to the old server for a while after its last change;
// a change made once the file names the new server must not go out on it.
TEST_F(ReplacedServer, AChangeMadeAfterTheSaveReachesTheNewServer)
{
    const auto unseen_on_both = [&] {
        const auto old_unseen = test::server_uids("INBOX", "UNSEEN");
        const auto new_unseen = new_server_uids("UNSEEN");
        std::vector<std::uint32_t> both;
        std::ranges::set_intersection(old_unseen, new_unseen, std::back_inserter(both));
        return both;
    };
    if (unseen_on_both().size() < 2) {
        test::add_messages("INBOX", 2, 400);
        add_to_the_new_server(2, 400);
    }
    const auto uids = unseen_on_both();
    ASSERT_GE(uids.size(), 2u);
    const auto before_old = test::server_uids("INBOX", "SEEN");
    auto& drains = app.state().change_drains;
    drains.set_timers({std::chrono::seconds(5), std::chrono::milliseconds(200), std::chrono::seconds(1)});
    const auto queue_empty = [&] { return app.scalar("SELECT count(*) FROM pending_change") == 0; };

    sync::spawn_server_update(app.app, dovecot_user(), "INBOX", sync::AddFlag {uids[0], "\\Seen"});
    ASSERT_TRUE(eventually([&] { return test::server_uids("INBOX", "SEEN").size() == before_old.size() + 1 && queue_empty(); }));
    const auto sessions = drains.sessions_opened();

    g_before_the_file_changes = [] {};
    ImapCheckOnly checks;
    const std::string password = env_text("QM_DOVECOT_PASSWORD");
    auto added = async::block_on(app::add_account(app.app->state(), new_account(), password, dovecot_user(),
        Credential::password(password), app::RegistryDeps {secrets::system_keyring(), checks, &update_after_the_clear}));
    ASSERT_TRUE(added) << added.error();

    sync::spawn_server_update(app.app, dovecot_user(), "INBOX", sync::AddFlag {uids[1], "\\Seen"});
    EXPECT_TRUE(eventually([&] {
        return std::ranges::binary_search(new_server_uids("SEEN"), uids[1]);
    }));
    EXPECT_TRUE(eventually(queue_empty));
    EXPECT_FALSE(std::ranges::binary_search(test::server_uids("INBOX", "SEEN"), uids[1]));
    // The old session was still open when the second change came: it was left for a new one.
    EXPECT_EQ(drains.sessions_opened(), sessions + 1);
}

} // namespace
} // namespace qm::watcher
