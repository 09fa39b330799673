// Flag write-backs against the Dovecot of tests/support/dovecot-fixture, the account's password in
// the keyring of tests/support/with-keyring. What the server holds afterwards is read with doveadm.
#include <gtest/gtest.h>

#include <sstream>

#include "support/dovecot_account.hpp"
#include "sync/server_update.hpp"

namespace qm::sync {
namespace {

using test::add_messages;
using test::server_uids;

class ServerUpdates : public test::DovecotAccount {
protected:
    // Runs the write-back to its end and gives what it printed.
    std::string run(const std::string& account, const std::string& folder, ServerUpdate update)
    {
        std::ostringstream log;
        async::block_on(run_server_update(app, account, folder, std::move(update), log));
        return log.str();
    }
};

TEST_F(ServerUpdates, EachChangeIsSeenByAnotherClient)
{
    test::create_mailbox("Flags");
    add_messages("Flags", 3);
    EXPECT_EQ(run(account(), "Flags", AddFlag {2, "\\Seen"}), "");
    EXPECT_EQ(server_uids("Flags", "SEEN"), std::vector<std::uint32_t> {2});
    EXPECT_EQ(run(account(), "Flags", AddFlag {3, "\\Answered"}), "");
    EXPECT_EQ(server_uids("Flags", "ANSWERED"), std::vector<std::uint32_t> {3});
    EXPECT_EQ(server_uids("Flags", "SEEN"), std::vector<std::uint32_t> {2});

    EXPECT_EQ(run(account(), "Flags", RemoveFlag {2, "\\Seen"}), "");
    EXPECT_EQ(server_uids("Flags", "SEEN"), std::vector<std::uint32_t> {});

    EXPECT_EQ(run(account(), "Flags", AddFlagAll {"\\Seen"}), "");
    EXPECT_EQ(server_uids("Flags", "SEEN"), test::uid_range(1, 3));
    EXPECT_EQ(server_uids("Flags", "ANSWERED"), std::vector<std::uint32_t> {3});
}

TEST_F(ServerUpdates, FailuresAreOneLineAndEmptyFoldersAreNone)
{
    test::create_mailbox("Empty");
    EXPECT_EQ(run(account(), "Empty", AddFlagAll {"\\Seen"}), "");

    const auto missing = run(account(), "Nope", AddFlag {1, "\\Seen"});
    EXPECT_TRUE(missing.starts_with("server update in " + account() + "/Nope failed: ")) << missing;
    EXPECT_NE(missing.find("Mailbox doesn't exist: Nope"), std::string::npos) << missing;
    EXPECT_EQ(missing.find('\n'), missing.size() - 1) << missing;

    EXPECT_EQ(run("gone@example.org", "INBOX", AddFlag {1, "\\Seen"}), "server update in gone@example.org/INBOX failed: account not set up\n");

    store_password("wrong");
    const auto refused = run(account(), "Empty", AddFlagAll {"\\Seen"});
    EXPECT_TRUE(refused.starts_with("server update in " + account() + "/Empty failed: login rejected: ")) << refused;
}

TEST_F(ServerUpdates, SpawnedChangeRunsOnItsOwn)
{
    test::create_mailbox("Later");
    add_messages("Later", 2);
    spawn_server_update(app, account(), "Later", AddFlag {1, "\\Seen"});
    EXPECT_TRUE(test::eventually([] { return server_uids("Later", "SEEN") == std::vector<std::uint32_t> {1}; }));
}

} // namespace
} // namespace qm::sync
