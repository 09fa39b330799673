// A server that keeps every folder under the personal namespace prefix "INBOX." with "." as
// delimiter and marks no folder with a special-use attribute: tests/support/dovecot-fixture
// --prefixed, the password in the keyring of tests/support/with-keyring. Its folders are INBOX,
// INBOX.Trash, INBOX.Sent, INBOX.Notification, INBOX.Old Mail and INBOX.Projects.2026, whose
// parent INBOX.Projects the server lists as \Noselect. Mail arrives "from another client" through
// doveadm; the commands run through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/async/task.hpp"
#include "secrets/keyring.hpp"
#include "support/dovecot_admin.hpp"
#include "watcher/supervisor.hpp"
#include "watcher_fixture.hpp"

namespace qm::watcher {
namespace {

using nlohmann::json;
using test::doveadm;
using test::dovecot_user;
using test::env_text;
using test::eventually;
using test::shell_quoted;
using test::user_arg;

const std::vector<std::string> k_folders = {"INBOX.Trash", "INBOX.Sent", "INBOX.Notification", "INBOX.Old Mail", "INBOX.Projects.2026"};

// One message with this subject saved into `folder`, as a delivery or another client's APPEND.
void save_message(const std::string& folder, const std::string& subject)
{
    const auto path = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / "saved.eml";
    std::ofstream(path, std::ios::binary) << "From: Ann Sender <ann@example.org>\r\nTo: " << dovecot_user() << "\r\nSubject: " << subject
                                          << "\r\nMessage-ID: <" << subject << "@example.org>\r\n\r\nAbout " << subject << "\r\n";
    doveadm("save " + user_arg() + "-m " + shell_quoted(folder) + " < " + shell_quoted(path.string()));
}

std::vector<std::uint32_t> server_uids(const std::string& folder, const std::string& subject)
{
    return test::server_uids(folder, "SUBJECT " + shell_quoted(subject));
}

class PrefixedDovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const auto& folder : k_folders)
            test::create_mailbox(folder);
    }

    void SetUp() override
    {
        auto stored = async::block_on(secrets::set_secret(dovecot_user(), env_text("QM_DOVECOT_PASSWORD")));
        ASSERT_TRUE(stored) << stored.error().text();
        app.save({test::account_at(dovecot_user(), "localhost", static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT"))))});
    }
    void TearDown() override { EXPECT_TRUE(eventually([] { return !test::user_logged_in(); })) << "a session outlived the test"; }

    // Invokes a command as the page does and gives its answer envelope.
    json call(const std::string& name, json args)
    {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        commands::Invocation invocation {name, std::move(args), app.app,
            commands::Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
        EXPECT_TRUE(commands::invoke_handler(invocation)) << name;
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            return nullptr;
        }
        return json::parse(future.get());
    }
    json args(const std::string& folder) { return {{"account", dovecot_user()}, {"folder", folder}}; }
    json args(const std::string& folder, std::uint32_t uid) { return {{"account", dovecot_user()}, {"folder", folder}, {"uid", uid}}; }

    std::int64_t cached(const std::string& folder, const std::string& subject)
    {
        return app.scalar("SELECT count(*) FROM message WHERE account = '" + dovecot_user() + "' AND mailbox = '" + folder
            + "' AND subject = '" + subject + "'");
    }

    test::WatcherApp app;
};

TEST_F(PrefixedDovecot, FolderListReadsRolesDepthsAndDisplaysBelowThePrefix)
{
    ASSERT_TRUE(call("sync_folder", args("INBOX")).contains("ok")); // the first sync stores the folder list
    auto answer = call("list_folders", json::object());
    ASSERT_TRUE(answer.contains("ok")) << answer;
    json rows = json::array();
    for (const auto& row : answer["ok"])
        rows.push_back({row["name"], row["display"], row["role"], row["depth"]});
    EXPECT_EQ(rows, json::parse(R"([
        ["INBOX", "Inbox", "inbox", 0],
        ["INBOX.Sent", "Sent", "sent", 0],
        ["INBOX.Notification", "Notification", null, 0],
        ["INBOX.Old Mail", "Old Mail", null, 0],
        ["INBOX.Projects.2026", "Projects/2026", null, 0],
        ["INBOX.Trash", "Trash", "trash", 0]
    ])"));
    EXPECT_EQ(call("get_watched_folders", json::object()), (json {{"ok", {{dovecot_user(), {"INBOX", "INBOX.Notification"}}}}}));
}

TEST_F(PrefixedDovecot, DeleteMovesToTrashAndDeletesForGoodInsideIt)
{
    save_message("INBOX", "Unwanted");
    ASSERT_TRUE(call("sync_folder", args("INBOX")).contains("ok"));
    const auto in_inbox = server_uids("INBOX", "Unwanted");
    ASSERT_EQ(in_inbox.size(), 1u);

    EXPECT_EQ(call("delete_message", args("INBOX", in_inbox[0])), (json {{"ok", false}}));
    EXPECT_TRUE(server_uids("INBOX", "Unwanted").empty());
    const auto in_trash = server_uids("INBOX.Trash", "Unwanted");
    ASSERT_EQ(in_trash.size(), 1u);
    EXPECT_EQ(cached("INBOX", "Unwanted"), 0);

    ASSERT_TRUE(call("sync_folder", args("INBOX.Trash")).contains("ok"));
    EXPECT_EQ(cached("INBOX.Trash", "Unwanted"), 1);
    EXPECT_EQ(call("delete_message", args("INBOX.Trash", in_trash[0])), (json {{"ok", true}}));
    EXPECT_TRUE(server_uids("INBOX.Trash", "Unwanted").empty());
    EXPECT_EQ(cached("INBOX.Trash", "Unwanted"), 0);
}

TEST_F(PrefixedDovecot, MailInTheNotificationFolderIsCachedAndAnnouncedByItsDefaultWatcher)
{
    save_message("INBOX.Notification", "Earlier"); // a folder's first synchronisation announces nothing
    app.ports.window.focused = false;
    WatcherSupervisor supervisor(app.app);
    // The first pass finds no cached folders (only INBOX is watched); the INBOX watcher's session
    // stores the folder list, and the next pass adds the notification folder's watcher.
    async::block_on(supervisor.pass());
    ASSERT_TRUE(eventually([&] { return app.scalar("SELECT count(*) FROM folder WHERE name = 'INBOX.Notification'") == 1; }));
    async::block_on(supervisor.pass());
    EXPECT_EQ(supervisor.keys(), (std::vector<WatcherKey> {{dovecot_user(), "INBOX"}, {dovecot_user(), "INBOX.Notification"}}));
    ASSERT_TRUE(eventually([] { return test::sessions_in_idle() == 2; }));

    save_message("INBOX.Notification", "Ping");
    ASSERT_TRUE(eventually([&] { return cached("INBOX.Notification", "Ping") == 1; }));
    ASSERT_TRUE(eventually([&] { return app.notifier.shown().size() == 1; }));
    EXPECT_EQ(app.notifier.shown()[0].summary, "Ann Sender \u00b7 Notification"); // the folder's display
    EXPECT_EQ(app.notifier.shown()[0].body, "<b>Ping</b>\nAbout Ping");
}

} // namespace
} // namespace qm::watcher
