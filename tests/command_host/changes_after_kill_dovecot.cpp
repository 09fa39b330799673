// The command host killed right after it answered flag changes, then started again: the changes
// reach the Dovecot of tests/support/dovecot-fixture, and the cache never shows the old state on
// the way. The account's password lives in the keyring of tests/support/with-keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/paths.hpp"
#include "db/cache.hpp"
#include "secrets/keyring.hpp"
#include "support/command_host_process.hpp"
#include "support/dovecot_admin.hpp"
#include "support/scoped_xdg.hpp"

namespace {

using nlohmann::json;
using qm::test::CommandHostProcess;
using qm::test::server_uids;

// The read state the host's cache gives each UID of INBOX, as the page sees it.
std::map<std::uint32_t, bool> unread_by_uid(CommandHostProcess& host, const std::string& account)
{
    auto answer = json::parse(host.invoke("list_cached", {{"account", account}, {"folder", "INBOX"}}));
    std::map<std::uint32_t, bool> out;
    for (const auto& message : answer.value("ok", json::array()))
        out[message.at("uid").get<std::uint32_t>()] = message.at("unread").get<bool>();
    return out;
}

TEST(ChangesAfterAKill, ReachTheServerAndTheCacheNeverShowsTheOldState)
{
    qm::test::ScopedXdg xdg;
    const auto account = qm::test::dovecot_user();
    xdg.write_config("accounts.json",
        json::array({{{"email", account}, {"imap_host", "localhost"}, {"imap_port", std::stoi(qm::test::env_text("QM_DOVECOT_PORT"))},
            {"smtp_host", "localhost"}}})
            .dump());
    ASSERT_TRUE(qm::async::block_on(qm::secrets::set_secret(account, qm::test::env_text("QM_DOVECOT_PASSWORD"))));
    qm::test::add_messages("INBOX", 30);
    const std::vector<std::uint32_t> changed {3, 7, 11, 12, 13, 29};

    {
        CommandHostProcess host(QM_COMMAND_HOST);
        ASSERT_NE(host.port(), 0) << host.error_output();
        // The INBOX watcher fills the cache.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (unread_by_uid(host, account).size() < 30) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "INBOX was not cached";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (auto uid : changed)
            ASSERT_EQ(host.invoke("set_read", {{"account", account}, {"folder", "INBOX"}, {"uid", uid}, {"read", true}}),
                R"({"ok":null})");
        host.kill_now();
    }

    // What the dead host left: every change either on the server or queued beside its cache write.
    {
        auto cache_dir = qm::app_cache_dir();
        ASSERT_TRUE(cache_dir);
        auto pool = qm::db::open_cache_pool(*cache_dir / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        const auto on_server = server_uids("INBOX", "SEEN");
        for (auto uid : changed) {
            auto statement = (*lease)->prepare("SELECT (SELECT unread FROM message WHERE mailbox = 'INBOX' AND uid = ?1), "
                                               "(SELECT count(*) FROM pending_change WHERE folder = 'INBOX' AND uid = ?1)");
            ASSERT_TRUE(statement);
            auto row = statement->query_one<std::pair<std::int64_t, std::int64_t>>(
                [](const qm::db::Row& r) -> qm::Result<std::pair<std::int64_t, std::int64_t>> {
                    QM_TRY(auto unread, r.get<std::int64_t>(0));
                    QM_TRY(auto queued, r.get<std::int64_t>(1));
                    return std::pair {unread, queued};
                },
                uid);
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->first, 0) << uid;
            EXPECT_TRUE((*row)->second == 1 || std::ranges::find(on_server, uid) != on_server.end()) << uid;
        }
    }

    CommandHostProcess host(QM_COMMAND_HOST);
    ASSERT_NE(host.port(), 0) << host.error_output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto unread = unread_by_uid(host, account);
        for (auto uid : changed)
            ASSERT_FALSE(unread.contains(uid) && unread.at(uid)) << "the cache showed " << uid << " unread again";
        const auto on_server = server_uids("INBOX", "SEEN");
        if (on_server == changed)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << testing::PrintToString(on_server);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The watcher's synchronisations after the replay keep them read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto uid : changed)
        EXPECT_FALSE(unread_by_uid(host, account).at(uid)) << uid;
    EXPECT_EQ(host.terminate(), 0);
}

} // namespace
