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
#include "watcher/folder_watcher.hpp"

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
    // Mail the user has not seen yet stays unread on the server.
    add_messages("Many", 5, 601);

    auto answer = call("mark_all_read", args("Many"));
    const auto list = answer_uids(answer["ok"]);
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front(), 600u);
    EXPECT_EQ(list.back(), 101u);
    for (const auto& m : answer["ok"])
        ASSERT_EQ(m["unread"], false);
    EXPECT_EQ(cached_uids("Many", "unread = 1").size(), 0u);
    EXPECT_TRUE(test::eventually([] { return server_uids("Many", "UNSEEN") == test::uid_range(601, 605); }));
    EXPECT_EQ(server_uids("Many", "SEEN").size(), 600u);

    // A folder with nothing cached: nothing the user saw, nothing to send.
    test::create_mailbox("Unseen");
    add_messages("Unseen", 2);
    EXPECT_EQ(call("mark_all_read", args("Unseen")), (nlohmann::json {{"ok", nlohmann::json::array()}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_change"), 0);
    EXPECT_EQ(server_uids("Unseen", "UNSEEN"), test::uid_range(1, 2));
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

// The page's sync_folder after a synchronisation of the same folder, against a scripted server:
// the new-mail fetch and the flag refresh are left out only when that one is recent and the server
// reports the folder's state (with a HIGHESTMODSEQ) unchanged; the answer is the list either way.
TEST_F(MessageCommands, SyncFolderLeavesOutTheWorkOfASyncThatJustFoundTheSameServerState)
{
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    store_password("secret");
    using namespace std::chrono_literals;
    struct ReuseCase {
        std::string name;
        bool condstore;
        std::chrono::seconds noted_ago; // the sync noted at UIDVALIDITY 7, 2 EXISTS, UIDNEXT 7, HIGHESTMODSEQ 20
        int exists, uid_next, modseq; // what the SELECT reports now
        bool fetches; // new mail and flags, expected
        std::vector<std::uint32_t> uids; // the answer's, newest first
        std::vector<std::uint32_t> unread;
    };
    const std::vector<ReuseCase> cases = {
        {"unchanged a moment after the last sync", true, 1s, 2, 7, 20, false, {6, 5}, {6}},
        {"a flag changed since", true, 1s, 2, 7, 21, true, {6, 5}, {}},
        {"mail arrived since", true, 1s, 3, 8, 22, true, {7, 6, 5}, {6, 7}},
        {"unchanged, but the last sync is too old", true, kRefreshReuse + 1s, 2, 7, 20, true, {6, 5}, {6}},
        {"a server without mod-sequences", false, 1s, 2, 7, 0, true, {6, 5}, {6}},
    };
    const std::string header = "Subject: Seven\r\nFrom: a@b.c\r\n\r\n";
    for (const auto& c : cases) {
        std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN \"" + account() + "\" \"secret\"",
            std::string("S: A1 OK [CAPABILITY IMAP4rev1") + (c.condstore ? " CONDSTORE" : "") + "] in"};
        int next = 2;
        const auto exchange = [&](const std::string& command, std::vector<std::string> replies) {
            const std::string tag = "A" + std::to_string(next++);
            script.push_back("C: " + tag + " " + command);
            script.insert(script.end(), replies.begin(), replies.end());
            script.push_back("S: " + tag + " OK done");
        };
        if (c.condstore)
            exchange("ENABLE CONDSTORE", {"S: * ENABLED CONDSTORE"});
        std::vector<std::string> state {"S: * " + std::to_string(c.exists) + " EXISTS", "S: * OK [UIDVALIDITY 7] v",
            "S: * OK [UIDNEXT " + std::to_string(c.uid_next) + "] n"};
        if (c.modseq)
            state.push_back("S: * OK [HIGHESTMODSEQ " + std::to_string(c.modseq) + "] m");
        exchange("SELECT \"Work\"", state);
        std::vector<std::string> fetched;
        if (c.exists == 3)
            fetched = {"S: * 3 FETCH (FLAGS () UID 7 RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
                "R: Subject: Seven\\r\\nFrom: a@b.c\\r\\n\\r\\n)\\r\\n"};
        if (c.fetches) {
            exchange("UID FETCH 7:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", fetched);
            exchange("UID FETCH 5:6 (UID FLAGS)",
                {"S: * 1 FETCH (UID 5 FLAGS (\\Seen))", std::string("S: * 2 FETCH (UID 6 FLAGS (") + (c.modseq == 21 ? "\\Seen" : "") + "))"});
        }
        exchange("LOGOUT", {"S: * BYE"});
        test::FakeImapServer server(pki, script);
        write_account(account(), "localhost", server.port());
        const std::string user = "'" + account() + "'";
        sql("DELETE FROM message; DELETE FROM mailbox; DELETE FROM folder;"
            "INSERT INTO folder (account, name, display, role, depth, sort) VALUES (" + user + ", 'Work', 'Work', NULL, 0, 0);"
            + "INSERT INTO mailbox (account, name, uid_validity) VALUES (" + user + ", 'Work', 7);"
            + "INSERT INTO message (account, mailbox, uid, subject, size, unread) VALUES (" + user + ", 'Work', 5, 'Five', 1, 0), ("
            + user + ", 'Work', 6, 'Six', 1, 1);");
        app->state()->flag_refreshes.note(account(), "Work", {7, 2, 7, 20}, std::chrono::steady_clock::now() - c.noted_ago);

        auto list = sync("Work");
        EXPECT_EQ(answer_uids(list), c.uids) << c.name;
        std::vector<std::uint32_t> unread;
        for (const auto& m : list)
            if (m.at("unread").get<bool>())
                unread.push_back(m.at("uid").get<std::uint32_t>());
        std::ranges::sort(unread);
        EXPECT_EQ(unread, c.unread) << c.name;
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
    }
}

// The same against the real server, right after an INBOX watcher's first pass: the sync that
// the page starts then fetches nothing, and one after a change made by another client fetches the
// new mail and the flags.
async::Awaitable<Result<void>> traced_sync(AppHandle app, std::string account, std::shared_ptr<std::vector<std::string>> sent)
{
    QM_CO_TRY(auto session, co_await sync::session_for_account(account));
    session->set_trace([sent](char direction, std::string_view line) {
        if (direction == 'C')
            sent->emplace_back(line);
    });
    auto state = app->state();
    auto synced = co_await sync::sync_mailbox(*session, state->pool, account, "INBOX", {&state->flag_refreshes, kRefreshReuse});
    (void)co_await imap::logout(*session);
    co_return synced;
}

TEST_F(MessageCommands, ThePagesSyncRightAfterTheWatchersCycleFetchesNothingUnlessSomethingChanged)
{
    add_messages("INBOX", 3, 8000);
    // The cache an earlier run left behind.
    sync("INBOX");
    ASSERT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    auto idling = std::make_shared<std::atomic<bool>>(false);
    watcher::WatchTimers timers;
    timers.on_session = [idling](imap::Session& session) {
        session.set_trace([idling](char direction, std::string_view line) {
            if (direction == 'C' && line.ends_with(" IDLE"))
                *idling = true;
        });
    };
    auto task = async::spawn(watcher::watch_folder(app, account(), "INBOX", timers));
    ASSERT_TRUE(test::eventually([&] { return idling->load(); }));
    const auto fetches = [](const std::vector<std::string>& sent, std::string_view items) {
        return std::ranges::count_if(
            sent, [items](const std::string& line) { return line.find(" UID FETCH ") != std::string::npos && line.ends_with(items); });
    };

    auto quiet = std::make_shared<std::vector<std::string>>();
    auto synced = async::block_on(traced_sync(app, account(), quiet));
    ASSERT_TRUE(synced) << app_error_display(synced.error());
    EXPECT_EQ(fetches(*quiet, ""), 0) << testing::PrintToString(*quiet);
    task.abort();
    task.join_blocking();

    // Another client reads the newest message and adds one; the cache learns both.
    const auto newest = server_uids("INBOX").back();
    add_server_flag("INBOX", newest, "\\Seen");
    add_messages("INBOX", 1, 8003);
    auto changed = std::make_shared<std::vector<std::string>>();
    synced = async::block_on(traced_sync(app, account(), changed));
    ASSERT_TRUE(synced) << app_error_display(synced.error());
    EXPECT_EQ(fetches(*changed, " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])"), 1) << testing::PrintToString(*changed);
    EXPECT_EQ(fetches(*changed, " (UID FLAGS)"), 1) << testing::PrintToString(*changed);
    const auto added = server_uids("INBOX").back();
    EXPECT_EQ(cached_uids("INBOX", "uid IN (" + std::to_string(newest) + ", " + std::to_string(added) + ") AND unread = 0"),
        std::vector<std::uint32_t> {newest});
    EXPECT_EQ(cached_uids("INBOX", "uid = " + std::to_string(added)), std::vector<std::uint32_t> {added});
}

} // namespace
} // namespace qm::commands
