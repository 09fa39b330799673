// Folder watchers when the line or the server fails: a connection cut while the watcher waits in
// IDLE (through the fault proxy), and the whole server stopped and started again. The watcher's
// retry sleeps are recorded and shortened; the cache must end up as the server is, every message
// once, none blank, the read states right.
#include <gtest/gtest.h>

#include <mutex>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "support/dovecot_account.hpp"
#include "support/fault_proxy.hpp"
#include "watcher/folder_watcher.hpp"

namespace qm::watcher {
namespace {

using namespace std::chrono_literals;
using test::FaultProxy;

// The watcher's retry sleeps: each delay recorded in whole seconds; the sleep itself lasts `pause`,
// or, without one, until the test releases it.
struct RetrySleeps {
    std::optional<std::chrono::milliseconds> pause;
    async::Notify release;
    std::mutex mutex;
    std::vector<long> seconds;

    std::vector<long> taken()
    {
        std::lock_guard lock(mutex);
        return seconds;
    }
};

async::Awaitable<void> recorded_sleep(std::shared_ptr<RetrySleeps> sleeps, Duration duration)
{
    {
        std::lock_guard lock(sleeps->mutex);
        sleeps->seconds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
    }
    if (sleeps->pause)
        co_await async::sleep_for(*sleeps->pause);
    else
        co_await sleeps->release.wait();
}

WatchTimers recorded(std::shared_ptr<RetrySleeps> sleeps, Duration idle_limit = kIdleLimit)
{
    return {[sleeps](Duration d) { return recorded_sleep(sleeps, d); }, idle_limit};
}

// The delays a watcher sleeps after one failed session after another.
std::vector<long> doubling_delays(std::size_t count)
{
    std::vector<long> out;
    long delay = 5;
    for (std::size_t i = 0; i < count; ++i, delay = std::min(delay * 2, 300L))
        out.push_back(delay);
    return out;
}

class WatcherFaults : public test::DovecotAccount {
protected:
    async::TaskHandle watch(const std::string& folder, WatchTimers timers)
    {
        return async::spawn(watch_folder(app, account(), folder, std::move(timers)));
    }

    static void stop(async::TaskHandle& task)
    {
        task.abort();
        task.join_blocking();
    }

    // Rows of the folder, rows whose message repeats, rows that lack what their message has.
    struct Shape {
        std::int64_t rows, duplicates, blank_or_wrong;
        bool operator==(const Shape&) const = default;
    };
    Shape shape(const std::string& folder)
    {
        const std::string where = " FROM message WHERE mailbox = '" + folder + "'";
        return {scalar("SELECT COUNT(*)" + where), scalar("SELECT COUNT(*) - COUNT(DISTINCT message_id)" + where),
            scalar("SELECT COUNT(*)" + where
                + " AND (subject IS NULL OR from_address IS NULL OR size <= 0"
                  " OR message_id IS NOT 'm' || substr(subject, 9) || '@example.org')")};
    }

    // The cache holds what the server holds: the same UIDs, the same unread ones, each once and whole.
    bool cache_matches_server(const std::string& folder)
    {
        const auto all = test::server_uids(folder);
        return cached_uids(folder) == all && cached_uids(folder, "unread = 1") == test::server_uids(folder, "UNSEEN")
            && shape(folder) == Shape {static_cast<std::int64_t>(all.size()), 0, 0};
    }

    void expect_cache_matches_server(const std::string& folder)
    {
        EXPECT_EQ(cached_uids(folder), test::server_uids(folder)) << folder;
        EXPECT_EQ(cached_uids(folder, "unread = 1"), test::server_uids(folder, "UNSEEN")) << folder;
        const auto rows = static_cast<std::int64_t>(test::server_uids(folder).size());
        EXPECT_EQ(shape(folder), (Shape {rows, 0, 0})) << folder;
    }
};

// A session in IDLE loses its connection: when the server reports new mail (the report never
// arrives) or when the client ends the IDLE on its own timer. The watcher sleeps the first delay,
// mail keeps arriving meanwhile, and the next session brings the folder up to date and waits again.
TEST_F(WatcherFaults, AConnectionCutDuringIdleIsRetriedAfterTheFirstDelayAndMissesNoMail)
{
    struct Case {
        const char* name;
        FaultProxy::Direction direction; // the side whose next bytes are cut
        Duration idle_limit;
        bool mail_before_cut; // mail arrives to make the server speak
    };
    const Case cases[] = {
        {"cut as the server reports new mail", FaultProxy::Direction::ToClient, kIdleLimit, true},
        {"cut as the client ends the IDLE on its timer", FaultProxy::Direction::ToServer, 2s, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "Idle" + std::to_string(++n);
        test::create_mailbox(folder);
        test::add_messages(folder, 3, 1);
        FaultProxy proxy(static_cast<std::uint16_t>(std::stoi(test::env_text("QM_DOVECOT_PORT"))));
        write_account(account(), "localhost", proxy.port());

        auto sleeps = std::make_shared<RetrySleeps>();
        auto task = watch(folder, recorded(sleeps, c.idle_limit));
        ASSERT_TRUE(test::eventually([&] { return cache_matches_server(folder) && test::sessions_in_idle() == 1; }));

        proxy.drop_after(c.direction, 0);
        if (c.mail_before_cut)
            test::add_messages(folder, 1, 4);
        ASSERT_TRUE(test::eventually([&] { return sleeps->taken().size() == 1; }));
        EXPECT_TRUE(proxy.dropped());
        // Mail that arrives while the watcher is away, some of it read elsewhere.
        test::add_messages(folder, 2, 10);
        test::add_server_flag(folder, test::server_uids(folder).back(), "\\Seen");
        EXPECT_EQ(sleeps->taken(), std::vector<long> {5});
        sleeps->release.notify_one();

        ASSERT_TRUE(test::eventually([&] { return cache_matches_server(folder) && test::sessions_in_idle() == 1; }));
        // Watching again: the next mail is seen by the new session.
        test::add_messages(folder, 1, 20);
        EXPECT_TRUE(test::eventually([&] { return cache_matches_server(folder); }));
        stop(task);
        expect_cache_matches_server(folder);
        EXPECT_EQ(sleeps->taken(), std::vector<long> {5});
        EXPECT_EQ(proxy.connections_accepted(), 2u);
        EXPECT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    }
}

// Another client's changes made straight in the server's Maildir while the server is down:
// delivered mail, read marks (renames) and deletions.
class StoppedServerMail {
public:
    explicit StoppedServerMail(const std::string& folder)
        : m_dir(std::filesystem::path(test::env_text("QM_DOVECOT_DIR")) / "mail" / test::dovecot_user()
              / (folder == "INBOX" ? "" : "." + folder))
    {
    }

    void deliver(int number)
    {
        const auto name = "delivered." + std::to_string(number) + ".host";
        const auto tmp = m_dir / "tmp" / name;
        std::ofstream(tmp) << "From: Sender " << number << " <s" << number << "@example.org>\r\n"
                           << "To: me@example.org\r\nSubject: Message " << number << "\r\n"
                           << "Message-ID: <m" << number << "@example.org>\r\n"
                           << "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\nBody " << number << "\r\n";
        std::filesystem::permissions(tmp, std::filesystem::perms::all);
        std::filesystem::rename(tmp, m_dir / "new" / name);
    }

    void mark_read(int number)
    {
        const auto file = find(number);
        ASSERT_FALSE(file.empty()) << "no file of message " << number;
        std::string name = file.filename().string();
        const auto info = name.find(":2,");
        ASSERT_NE(info, std::string::npos) << name;
        std::string flags = name.substr(info + 3) + "S";
        std::ranges::sort(flags);
        std::filesystem::rename(file, m_dir / "cur" / (name.substr(0, info + 3) + flags));
    }

    void remove(int number)
    {
        const auto file = find(number);
        ASSERT_FALSE(file.empty()) << "no file of message " << number;
        std::filesystem::remove(file);
    }

private:
    std::filesystem::path find(int number) const
    {
        // The server stores lines with bare LF.
        const std::string subject = "\nSubject: Message " + std::to_string(number) + "\n";
        for (const auto& entry : std::filesystem::directory_iterator(m_dir / "cur")) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::erase(text, '\r');
            if (text.find(subject) != std::string::npos)
                return entry.path();
        }
        return {};
    }

    std::filesystem::path m_dir;
};

// The server goes away under two watchers (its sessions are ended, then connections are refused)
// and comes back after a few failed tries. The watchers retry with growing delays, and the cache
// ends up with what changed meanwhile: new mail, read marks and deletions.
TEST_F(WatcherFaults, WatchersOutliveAServerRestartAndTheCacheEndsUpAsTheServerIs)
{
    const std::string folder = "Restart";
    test::create_mailbox(folder);
    test::add_messages("INBOX", 4, 1);
    test::add_messages(folder, 6, 1);
    nlohmann::json settings {{"email", account()}, {"imap_host", "localhost"},
        {"imap_port", std::stoi(test::env_text("QM_DOVECOT_PORT"))}, {"smtp_host", "localhost"}, {"watched", {folder}}};
    xdg.write_config("accounts.json", nlohmann::json::array({settings}).dump());

    auto inbox_sleeps = std::make_shared<RetrySleeps>();
    auto folder_sleeps = std::make_shared<RetrySleeps>();
    inbox_sleeps->pause = folder_sleeps->pause = 100ms;
    auto inbox = watch("INBOX", recorded(inbox_sleeps));
    auto other = watch(folder, recorded(folder_sleeps));
    ASSERT_TRUE(test::eventually(
        [&] { return cache_matches_server("INBOX") && cache_matches_server(folder) && test::sessions_in_idle() == 2; }));

    test::stop_server();
    {
        StoppedServerMail inbox_mail("INBOX");
        inbox_mail.deliver(5);
        inbox_mail.mark_read(2);
        inbox_mail.remove(3);
        StoppedServerMail folder_mail(folder);
        folder_mail.deliver(7);
        folder_mail.deliver(8);
        folder_mail.mark_read(1);
        folder_mail.mark_read(6);
        folder_mail.remove(4);
    }
    // A few refused tries each before the server is back.
    ASSERT_TRUE(test::eventually([&] { return inbox_sleeps->taken().size() >= 4 && folder_sleeps->taken().size() >= 4; }));
    test::start_server();

    ASSERT_TRUE(test::eventually(
        [&] { return cache_matches_server("INBOX") && cache_matches_server(folder) && test::sessions_in_idle() == 2; }));
    const auto inbox_delays = inbox_sleeps->taken();
    const auto folder_delays = folder_sleeps->taken();
    EXPECT_EQ(inbox_delays, doubling_delays(inbox_delays.size()));
    EXPECT_EQ(folder_delays, doubling_delays(folder_delays.size()));
    EXPECT_EQ(test::server_uids(folder), (std::vector<std::uint32_t> {1, 2, 3, 5, 6, 7, 8}));

    // Both watch again.
    test::add_messages("INBOX", 1, 30);
    test::add_messages(folder, 1, 30);
    EXPECT_TRUE(test::eventually([&] { return cache_matches_server("INBOX") && cache_matches_server(folder); }));
    stop(inbox);
    stop(other);
    expect_cache_matches_server("INBOX");
    expect_cache_matches_server(folder);
    EXPECT_EQ(inbox_sleeps->taken(), inbox_delays);
    EXPECT_EQ(folder_sleeps->taken(), folder_delays);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = '" + folder + "' AND uid IN (1, 6) AND unread = 0"), 2);
}

} // namespace
} // namespace qm::watcher
