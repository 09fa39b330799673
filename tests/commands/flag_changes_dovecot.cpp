// The flag commands under load, against the Dovecot of tests/support/dovecot-fixture with its
// stock limit of 10 sessions per user and address and an INBOX of 5,000 messages, the account's
// password in the keyring of tests/support/with-keyring. Sessions are counted on the server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imap/commands.hpp"
#include "support/dovecot_account.hpp"
#include "sync/account_session.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/prefetch.hpp"

namespace qm::commands {
namespace {

using nlohmann::json;
using test::server_uids;

constexpr int kInboxSize = 5000;
// No watcher runs here: the write-back's session and one more are all that may be open.
constexpr int kSessionBound = 2;

// The most sessions of the user the server had open at once while it lived.
class SessionPeak {
public:
    SessionPeak()
        : m_thread([this] {
            while (!m_stop) {
                m_peak = std::max(m_peak.load(), test::open_sessions());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    ~SessionPeak() { stop(); }
    int stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_peak {0};
    std::thread m_thread;
};

class FlagChanges : public test::DovecotAccount {
protected:
    static void SetUpTestSuite() { test::add_messages("INBOX", kInboxSize); }

    // The newest 500 headers of INBOX cached, and the bodies of the newest `bodies`.
    void cache_inbox(std::uint32_t bodies)
    {
        auto work = [this, bodies]() -> async::Awaitable<Result<void>> {
            QM_CO_TRY(auto session, co_await sync::session_for_account(account()));
            QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, pool(), account(), "INBOX"));
            auto fetched = co_await sync::prefetch_bodies(*session, pool(), account(), "INBOX", bodies);
            (void)co_await imap::logout(*session);
            co_return fetched;
        };
        auto cached = async::block_on(work());
        ASSERT_TRUE(cached) << app_error_display(cached.error());
        ASSERT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    }
    bool queue_empty() { return scalar("SELECT count(*) FROM pending_change") == 0; }
    json set_read_args(std::uint32_t uid, bool read) { return {{"account", account()}, {"folder", "INBOX"}, {"uid", uid}, {"read", read}}; }
};

TEST_F(FlagChanges, EveryChangeReachesTheServerOnBoundedSessionsAcrossARestart)
{
    constexpr std::uint32_t kChanges = 40;
    // Half of the opened messages have no cached body: opening those fetches it first.
    cache_inbox(kChanges + kChanges / 2);
    const auto headers = cached_uids("INBOX");
    ASSERT_GE(headers.size(), 2 * kChanges);
    const std::vector<std::uint32_t> newest(headers.end() - 2 * kChanges, headers.end());
    const std::vector<std::uint32_t> opened(newest.begin(), newest.begin() + kChanges);
    const std::vector<std::uint32_t> marked(newest.begin() + kChanges, newest.end());
    ASSERT_EQ(cached_uids("INBOX", "raw IS NULL AND uid >= " + std::to_string(newest.front())).size(), kChanges / 2);
    ASSERT_TRUE(server_uids("INBOX", "SEEN").empty());

    SessionPeak peak;
    // Back to back: every command is sent before the first answer is read.
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < marked.size(); ++i) {
        answers.push_back(start("set_read", set_read_args(marked[i], true)));
        if (i == marked.size() / 2) {
            test::stop_server();
            test::start_server();
        }
    }
    for (auto& answer : answers)
        EXPECT_EQ(json::parse(answer.get()), (json {{"ok", nullptr}}));
    EXPECT_EQ(cached_uids("INBOX", "unread = 0"), marked);

    // One after another, as a reader opens them.
    for (auto uid : opened) {
        auto view = call("open_message", {{"account", account()}, {"folder", "INBOX"}, {"uid", uid}});
        ASSERT_TRUE(view.contains("ok")) << view;
    }
    ASSERT_TRUE(test::eventually([&] { return server_uids("INBOX", "SEEN") == newest; })) << testing::PrintToString(server_uids("INBOX", "SEEN"));
    EXPECT_TRUE(test::eventually([this] { return queue_empty(); }));
    EXPECT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    EXPECT_LE(peak.stop(), kSessionBound);
    EXPECT_EQ(cached_uids("INBOX", "unread = 0"), newest);

    // Read, unread and read again before the server heard of any: it ends with the last state.
    for (auto uid : marked) {
        start("set_read", set_read_args(uid, false));
        start("set_read", set_read_args(uid, uid % 2 == 0));
    }
    std::vector<std::uint32_t> even;
    std::ranges::copy_if(newest, std::back_inserter(even), [&](std::uint32_t uid) {
        return uid % 2 == 0 || std::ranges::find(opened, uid) != opened.end();
    });
    std::ranges::sort(even);
    EXPECT_TRUE(test::eventually([&] { return queue_empty() && server_uids("INBOX", "SEEN") == even; }))
        << testing::PrintToString(server_uids("INBOX", "SEEN"));
}

TEST_F(FlagChanges, MarkAllReadSetsSeenOnTheServerUpToTheNewestCachedMessage)
{
    cache_inbox(0);
    const auto highest = cached_uids("INBOX").back();
    // Arrived after the list was read: the user has not seen it.
    test::add_messages("INBOX", 1, kInboxSize + 1);
    auto answer = call("mark_all_read", {{"account", account()}, {"folder", "INBOX"}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    std::vector<std::uint32_t> seen;
    std::vector<std::uint32_t> later;
    for (auto uid : server_uids("INBOX"))
        (uid <= highest ? seen : later).push_back(uid);
    ASSERT_EQ(later.size(), 1U);
    EXPECT_TRUE(test::eventually([&] { return queue_empty() && server_uids("INBOX", "SEEN") == seen; }))
        << testing::PrintToString(server_uids("INBOX", "UNSEEN"));
    EXPECT_EQ(server_uids("INBOX", "UNSEEN"), later);
}

} // namespace
} // namespace qm::commands
