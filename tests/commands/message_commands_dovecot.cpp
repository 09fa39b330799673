// The message-changing commands and sync_folder through the dispatcher, against the Dovecot of
// tests/support/dovecot-fixture (run once with every capability, once without MOVE and once
// without MOVE and UIDPLUS; QM_DOVECOT_HIDDEN names what is hidden), the account's password in the
// keyring of tests/support/with-keyring. The fixture's server lives for the whole program, so each
// test works in folders of its own, and what lands in Trash is found by subject.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "commands/sync_folder.hpp"
#include "imap/commands.hpp"
#include "sync/account_session.hpp"
#include "notify/announce.hpp"
#include "support/dovecot_account.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/mailbox_sync.hpp"

namespace qm::commands {
namespace {

using nlohmann::json;
using test::add_messages;
using test::add_server_flag;
using test::capability_hidden;
using test::server_uids;
using test::uid_range;

class MessageCommands : public test::DovecotAccount {
protected:
    json args(const std::string& folder) { return {{"account", account()}, {"folder", folder}}; }
    json args(const std::string& folder, std::uint32_t uid) { return {{"account", account()}, {"folder", folder}, {"uid", uid}}; }

    // sync_folder's answer; a failure fails the test.
    json sync(const std::string& folder)
    {
        auto answer = call("sync_folder", args(folder));
        EXPECT_TRUE(answer.contains("ok")) << folder << ": " << answer;
        return answer.contains("ok") ? answer["ok"] : json::array();
    }

    std::vector<std::uint32_t> answer_uids(const json& list)
    {
        std::vector<std::uint32_t> out;
        for (const auto& m : list)
            out.push_back(m.at("uid").get<std::uint32_t>());
        return out;
    }

    std::int64_t bodies(const std::string& folder)
    {
        return scalar("SELECT COUNT(*) FROM message WHERE mailbox = '" + folder + "' AND raw IS NOT NULL");
    }

    std::shared_ptr<async::AsyncMutex> lock() { return app->state()->account_lock(account()); }
};

// prefetch_task as sync_folder hands it over: a fresh session with INBOX selected.
async::Awaitable<void> prefetch_on_new_session(AppHandle app, std::string account)
{
    auto session = co_await sync::session_for_account(account);
    if (!session) {
        ADD_FAILURE() << app_error_display(session.error());
        co_return;
    }
    auto selected = co_await imap::select_folder(**session, "INBOX");
    EXPECT_TRUE(selected);
    co_await prefetch_task(std::move(app), std::move(account), std::move(*session));
}

// Without UIDPLUS the expunge after the copy is a plain EXPUNGE, which takes every message of the
// folder that carries \Deleted; UID MOVE and UID EXPUNGE touch only the one message.
bool plain_expunge_after_copy() { return capability_hidden("MOVE") && capability_hidden("UIDPLUS"); }

TEST_F(MessageCommands, DeleteOutsideTrashMovesTheMessageThere)
{
    add_messages("INBOX", 3, 9000);
    const auto inbox = server_uids("INBOX");
    ASSERT_GE(inbox.size(), 3u);
    const auto pending = inbox[inbox.size() - 3], target = inbox[inbox.size() - 2], kept = inbox.back();
    sync("INBOX");
    add_server_flag("INBOX", pending, "\\Deleted"); // another client's deletion, not yet expunged

    EXPECT_EQ(call("delete_message", args("INBOX", target)), (json {{"ok", false}}));
    EXPECT_EQ(server_uids("Trash", "SUBJECT \"Message 9001\"").size(), 1u);
    EXPECT_TRUE(server_uids("INBOX", "SUBJECT \"Message 9001\"").empty());
    EXPECT_EQ(server_uids("INBOX", "SUBJECT \"Message 9000\"").empty(), plain_expunge_after_copy());
    EXPECT_EQ(server_uids("INBOX", "UID " + std::to_string(kept)), std::vector<std::uint32_t> {kept});
    const auto cached = cached_uids("INBOX");
    EXPECT_EQ(std::count(cached.begin(), cached.end(), target), 0);
    EXPECT_EQ(std::count(cached.begin(), cached.end(), kept), 1);
}

TEST_F(MessageCommands, DeleteInTrashRemovesForGood)
{
    add_messages("Trash", 3, 8000);
    auto in_trash = [](int n) { return server_uids("Trash", "SUBJECT \"Message " + std::to_string(n) + "\""); };
    const auto pending = in_trash(8000).at(0), target = in_trash(8001).at(0);
    sync("Trash"); // the folder list comes with it: Trash has the trash role
    add_server_flag("Trash", pending, "\\Deleted");

    EXPECT_EQ(call("delete_message", args("Trash", target)), (json {{"ok", true}}));
    EXPECT_TRUE(in_trash(8001).empty());
    EXPECT_EQ(in_trash(8000).empty(), capability_hidden("UIDPLUS"));
    EXPECT_EQ(in_trash(8002).size(), 1u);
    const auto cached = cached_uids("Trash");
    EXPECT_EQ(std::count(cached.begin(), cached.end(), target), 0);
}

TEST_F(MessageCommands, RefusedLoginAndMissingFolderChangeNothingAndReleaseTheLock)
{
    test::create_mailbox("Keep");
    add_messages("Keep", 2);
    sync("Keep");
    const auto cached = cached_uids("Keep");

    auto missing = call("sync_folder", args("Nope"));
    EXPECT_EQ(missing["err"]["kind"], "other") << missing;
    EXPECT_FALSE(lock()->is_locked());

    store_password("wrong");
    for (const auto& [name, arguments] : {std::pair {"delete_message", args("Keep", 1)}, {"sync_folder", args("Keep")}}) {
        auto answer = call(name, arguments);
        EXPECT_EQ(answer["err"]["kind"], "auth") << name << ": " << answer;
        EXPECT_FALSE(lock()->is_locked()) << name;
    }
    EXPECT_EQ(cached_uids("Keep"), cached);
    EXPECT_EQ(server_uids("Keep"), uid_range(1, 2));
}

TEST_F(MessageCommands, SetReadWritesBackAlsoForUncachedMessages)
{
    test::create_mailbox("Read");
    add_messages("Read", 2);
    sync("Read");
    add_messages("Read", 1, 10); // UID 3, not cached

    EXPECT_EQ(call("set_read", {{"account", account()}, {"folder", "Read"}, {"uid", 1}, {"read", true}}), (json {{"ok", nullptr}}));
    EXPECT_EQ(cached_uids("Read", "unread = 0"), std::vector<std::uint32_t> {1});
    EXPECT_TRUE(test::eventually([] { return server_uids("Read", "SEEN") == std::vector<std::uint32_t> {1}; }));

    EXPECT_EQ(call("set_read", {{"account", account()}, {"folder", "Read"}, {"uid", 1}, {"read", false}}), (json {{"ok", nullptr}}));
    EXPECT_EQ(cached_uids("Read", "unread = 0"), std::vector<std::uint32_t> {});
    EXPECT_TRUE(test::eventually([] { return server_uids("Read", "SEEN").empty(); }));

    EXPECT_EQ(call("set_read", {{"account", account()}, {"folder", "Read"}, {"uid", 3}, {"read", true}}), (json {{"ok", nullptr}}));
    EXPECT_TRUE(test::eventually([] { return server_uids("Read", "SEEN") == std::vector<std::uint32_t> {3}; }));

    // Arguments that do not decode change nothing.
    auto refused = call("set_read", {{"account", account()}, {"folder", "Read"}, {"uid", 2}});
    EXPECT_TRUE(refused["refused"].get<std::string>().starts_with("invalid args `read` for command `set_read`")) << refused;
    refused = call("set_read", {{"account", account()}, {"folder", "Read"}, {"uid", "2"}, {"read", true}});
    EXPECT_TRUE(refused["refused"].get<std::string>().starts_with("invalid args `uid` for command `set_read`")) << refused;
    EXPECT_EQ(cached_uids("Read", "unread = 0"), std::vector<std::uint32_t> {});
}

TEST_F(MessageCommands, MarkAllReadMarksEveryCachedMessageAndAnswersTheNewest500)
{
    test::create_mailbox("Many");
    add_messages("Many", 500);
    sync("Many");
    add_messages("Many", 100, 501);
    sync("Many");
    ASSERT_EQ(cached_uids("Many", "unread = 1").size(), 600u);

    auto answer = call("mark_all_read", args("Many"));
    const auto list = answer_uids(answer["ok"]);
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front(), 600u);
    EXPECT_EQ(list.back(), 101u);
    for (const auto& m : answer["ok"])
        ASSERT_EQ(m["unread"], false);
    EXPECT_EQ(cached_uids("Many", "unread = 1").size(), 0u);
    EXPECT_TRUE(test::eventually([] { return server_uids("Many", "UNSEEN").empty(); }));
    EXPECT_EQ(server_uids("Many", "SEEN").size(), 600u);
}

TEST_F(MessageCommands, SyncFolderOfInboxStoresTheFolderListFirstAndAnswersTheFreshList)
{
    add_messages("INBOX", 4, 7000);
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM folder"), 0);
    const auto list = sync("INBOX");

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder WHERE name = 'Trash' AND role = 'trash'"), 1);
    auto on_server = server_uids("INBOX");
    if (on_server.size() > 500)
        on_server.erase(on_server.begin(), on_server.end() - 500);
    std::reverse(on_server.begin(), on_server.end());
    EXPECT_EQ(answer_uids(list), on_server);
    EXPECT_EQ(list.at(0)["subject"], "Message 7003");
    EXPECT_EQ(list.at(0)["folder"], "INBOX");
    EXPECT_FALSE(lock()->is_locked());

    // The prefetch owns the sync's session until it logs out; then every body is there.
    ASSERT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    EXPECT_EQ(bodies("INBOX"), static_cast<std::int64_t>(list.size()));
    EXPECT_TRUE(app->state()->begin_prefetch(account())); // the mark was cleared
    app->state()->end_prefetch(account());
}

TEST_F(MessageCommands, PrefetchTaskLeavesARunningPrefetchAlone)
{
    add_messages("INBOX", 2, 6000);
    sync("INBOX");
    ASSERT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    sql("UPDATE message SET raw = NULL");
    const auto cached = static_cast<std::int64_t>(cached_uids("INBOX").size());
    auto state = app->state();

    ASSERT_TRUE(state->begin_prefetch(account())); // as the INBOX watcher's prefetch would
    async::block_on(prefetch_on_new_session(app, account()));
    EXPECT_EQ(bodies("INBOX"), 0);
    EXPECT_FALSE(state->begin_prefetch(account())); // still marked
    EXPECT_FALSE(test::user_logged_in());

    state->end_prefetch(account());
    async::block_on(prefetch_on_new_session(app, account()));
    EXPECT_EQ(bodies("INBOX"), cached);
    EXPECT_TRUE(state->begin_prefetch(account()));
    state->end_prefetch(account());
}

TEST_F(MessageCommands, InboxSpelledOtherwiseIsAnOrdinaryFolder)
{
    add_messages("INBOX", 2, 5000);
    sync("INBOX");
    ASSERT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    sql("UPDATE message SET raw = NULL");

    const auto list = sync("Inbox");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.at(0)["folder"], "Inbox");
    EXPECT_FALSE(lock()->is_locked());
    // A prefetch would hold the session until it had stored the INBOX bodies.
    ASSERT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    EXPECT_EQ(bodies("INBOX"), 0);
}

TEST_F(MessageCommands, SyncFolderCallsOfOneAccountTakeTurnsOnTheAccountLock)
{
    test::create_mailbox("Turns");
    add_messages("Turns", 1);
    auto held = lock()->try_lock();
    ASSERT_TRUE(held);
    auto first = start("sync_folder", args("Turns"));
    auto second = start("sync_folder", args("Turns"));
    ASSERT_TRUE(test::eventually([&] { return lock()->waiting() == 2; }));
    // Both wait before their login: nobody is logged in yet.
    EXPECT_FALSE(test::user_logged_in());
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    held->release();
    for (auto* answer : {&first, &second}) {
        ASSERT_EQ(answer->wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(json::parse(answer->get())["ok"].size(), 1u);
    }
    EXPECT_FALSE(lock()->is_locked());
}

// The write-back that the setup step installs for a notification's "mark-read" action.
TEST_F(MessageCommands, MarkReadFromANotificationReachesTheServer)
{
    test::create_mailbox("Notified");
    add_messages("Notified", 2);
    app::install_seen_write_back();
    async::block_on(notify::mark_read_from_notification(app, notify::NotificationTarget {account(), "Notified", 2}));
    EXPECT_TRUE(test::eventually([] { return server_uids("Notified", "SEEN") == std::vector<std::uint32_t> {2}; }));
}

// A server whose folder list has no folder with the trash role, played by the scripted peer.
TEST_F(MessageCommands, NoTrashOnTheServerKeepsTheMessage)
{
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    store_password("secret");
    test::FakeImapServer server(pki,
        {"S: * OK ready", "C: A1 LOGIN \"" + account() + "\" \"secret\"", "S: A1 OK in", "C: A2 SELECT \"INBOX\"",
            "S: * 1 EXISTS", "S: A2 OK [READ-WRITE] done", "C: A3 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: A3 OK done",
            "C: A4 LIST \"\" *", "S: * LIST (\\HasNoChildren) \"/\" INBOX", "S: * LIST (\\HasNoChildren) \"/\" Archive",
            "S: A4 OK done", "C: A5 LOGOUT", "S: * BYE", "S: A5 OK bye"});
    write_account(account(), "localhost", server.port());
    sql("INSERT INTO mailbox VALUES ('" + account() + "', 'INBOX', 1);"
        "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('" + account() + "', 'INBOX', 7, 1, 1);");

    auto answer = call("delete_message", args("INBOX", 7));
    EXPECT_EQ(answer, (json {{"err", {{"kind", "other"}, {"message", "Could not find the Trash folder on the server."}}}}));
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    EXPECT_EQ(cached_uids("INBOX"), std::vector<std::uint32_t> {7});
}

} // namespace
} // namespace qm::commands
