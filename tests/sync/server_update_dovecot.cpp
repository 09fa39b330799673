// Flag write-backs against the Dovecot of tests/support/dovecot-fixture, the account's password in
// the keyring of tests/support/with-keyring. What the server holds afterwards is read with doveadm.
#include <gtest/gtest.h>

#include "support/captured_stderr.hpp"
#include "support/dovecot_account.hpp"
#include "sync/server_update.hpp"

namespace qm::sync {
namespace {

using test::add_messages;
using test::server_uids;

class ServerUpdates : public test::DovecotAccount {
protected:
    bool queue_empty() { return scalar("SELECT count(*) FROM pending_change") == 0; }
    // Queues the change and waits until the server has taken it (or it was dropped). The change is
    // recorded before the wait starts, so an empty queue means the drain has dealt with it.
    void run(const std::string& account, const std::string& folder, ServerUpdate update)
    {
        run(account, folder, std::vector<ServerUpdate> {std::move(update)});
    }
    void run(const std::string& account, const std::string& folder, const std::vector<ServerUpdate>& updates)
    {
        auto record = [&](db::Connection& c) -> Result<void> {
            for (const auto& update : updates)
                QM_TRY_VOID(record_server_update(c, account, folder, update));
            return {};
        };
        auto recorded = pool().run_here(std::move(record));
        ASSERT_TRUE(recorded) << app_error_display(recorded.error());
        send_server_updates(app, account);
        EXPECT_TRUE(test::eventually([this] { return queue_empty(); }));
    }
};

TEST_F(ServerUpdates, EachChangeIsSeenByAnotherClient)
{
    test::create_mailbox("Flags");
    add_messages("Flags", 3);
    run(account(), "Flags", AddFlag {2, "\\Seen"});
    EXPECT_EQ(server_uids("Flags", "SEEN"), std::vector<std::uint32_t> {2});
    run(account(), "Flags", AddFlag {3, "\\Answered"});
    EXPECT_EQ(server_uids("Flags", "ANSWERED"), std::vector<std::uint32_t> {3});
    EXPECT_EQ(server_uids("Flags", "SEEN"), std::vector<std::uint32_t> {2});

    run(account(), "Flags", RemoveFlag {2, "\\Seen"});
    EXPECT_EQ(server_uids("Flags", "SEEN"), std::vector<std::uint32_t> {});

    run(account(), "Flags", AddFlagAll {"\\Seen", 2});
    EXPECT_EQ(server_uids("Flags", "SEEN"), test::uid_range(1, 2));
    run(account(), "Flags", AddFlagAll {"\\Seen"});
    EXPECT_EQ(server_uids("Flags", "SEEN"), test::uid_range(1, 3));
    EXPECT_EQ(server_uids("Flags", "ANSWERED"), std::vector<std::uint32_t> {3});
}

TEST_F(ServerUpdates, RefusalsAndARemovedAccountDropTheChangeWithOneLine)
{
    test::CapturedStderr err;
    test::create_mailbox("Empty");
    run(account(), "Empty", AddFlagAll {"\\Seen"});
    // A message the server no longer has: nothing to say about it.
    run(account(), "Empty", AddFlag {7, "\\Seen"});
    EXPECT_EQ(err.text(), "");

    // Two changes that take two STOREs: the folder's refusal is one line for both.
    run(account(), "Nope", {AddFlag {1, "\\Seen"}, RemoveFlag {2, "\\Seen"}});
    const auto missing = err.text();
    EXPECT_TRUE(missing.starts_with("server update in " + account() + "/Nope dropped: ")) << missing;
    EXPECT_NE(missing.find("Mailbox doesn't exist: Nope"), std::string::npos) << missing;
    EXPECT_EQ(missing.find('\n'), missing.size() - 1) << missing;

    test::CapturedStderr gone;
    run("gone@example.org", "INBOX", AddFlag {1, "\\Seen"});
    EXPECT_TRUE(test::eventually([&] { return !gone.text().empty(); }));
    EXPECT_EQ(gone.text(), "server updates of gone@example.org dropped: account not set up\n");
}

// A refused login or a server that is away is no reason to forget the change.
TEST_F(ServerUpdates, ARefusedLoginIsTriedAgainUntilItWorks)
{
    test::create_mailbox("Retry");
    add_messages("Retry", 2);
    test::CapturedStderr err;
    store_password("wrong");
    spawn_server_update(app, account(), "Retry", AddFlag {1, "\\Seen"});
    ASSERT_TRUE(test::eventually([&] { return err.text().find("login rejected") != std::string::npos; })) << err.text();
    EXPECT_TRUE(err.text().starts_with("server updates of " + account() + " failed: login rejected")) << err.text();
    EXPECT_FALSE(queue_empty());
    store_password(test::env_text("QM_DOVECOT_PASSWORD"));
    EXPECT_TRUE(test::eventually([] { return server_uids("Retry", "SEEN") == std::vector<std::uint32_t> {1}; }));
    EXPECT_TRUE(test::eventually([this] { return queue_empty(); }));
    EXPECT_EQ(err.lines().size(), 1u) << err.text();
}

// The account is still in the file: its password is asked for again, and the change waits for it.
TEST_F(ServerUpdates, AMissingPasswordKeepsTheChangeUntilOneIsStored)
{
    test::create_mailbox("NoSecret");
    add_messages("NoSecret", 1);
    test::CapturedStderr err;
    ASSERT_TRUE(async::block_on(secrets::delete_secret(account())));
    spawn_server_update(app, account(), "NoSecret", AddFlag {1, "\\Seen"});
    ASSERT_TRUE(test::eventually([&] { return !err.text().empty(); }));
    EXPECT_EQ(err.text(), "server updates of " + account() + " failed: account not set up; retrying\n");
    EXPECT_FALSE(queue_empty());
    store_password(test::env_text("QM_DOVECOT_PASSWORD"));
    EXPECT_TRUE(test::eventually([] { return server_uids("NoSecret", "SEEN") == std::vector<std::uint32_t> {1}; }));
    EXPECT_TRUE(test::eventually([this] { return queue_empty(); }));
}

TEST_F(ServerUpdates, SpawnedChangeRunsOnItsOwn)
{
    test::create_mailbox("Later");
    add_messages("Later", 2);
    spawn_server_update(app, account(), "Later", AddFlag {1, "\\Seen"});
    EXPECT_TRUE(test::eventually([] { return server_uids("Later", "SEEN") == std::vector<std::uint32_t> {1}; }));
}

TEST(UidSet, RunsOfUidsBecomeRanges)
{
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases {
        {{}, ""},
        {{7}, "7"},
        {{1, 2, 3, 7, 9, 10}, "1:3,7,9:10"},
        {{4294967294u, 4294967295u}, "4294967294:4294967295"},
    };
    for (const auto& [uids, text] : cases)
        EXPECT_EQ(uid_set(uids), text);
}

} // namespace
} // namespace qm::sync
