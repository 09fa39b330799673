// Folder synchronisation when the line to the server fails: a connection cut in the middle of a
// response, a server that falls silent, a slow one. The client reaches the Dovecot that
// tests/support/dovecot-fixture starts through the fault proxy, which relays TLS untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/async/task.hpp"
#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "imap/connect.hpp"
#include "state/app_state.hpp"
#include "support/cache_sql.hpp"
#include "support/dovecot_admin.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "sync/mailbox_sync.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using test::FaultProxy;
using Clock = std::chrono::steady_clock;
using test::create_mailbox;
using test::doveadm;
using test::dovecot_user;
using test::env_text;
using test::shell_quoted;
using test::user_arg;

// Messages first..last appended to `folder` in one import; their UIDs are their numbers when the
// folder had exactly first-1 messages. Each header carries about a kilobyte of padding, so that the
// bytes of a header FETCH are nearly all literal.
void add_messages(const std::string& folder, int first, int last)
{
    const auto source = std::filesystem::path(env_text("QM_DOVECOT_DIR")) / ("import-" + std::to_string(first));
    const auto box = source / ("." + folder);
    for (auto sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(source / sub);
        std::filesystem::create_directories(box / sub);
    }
    const std::string padding(1000, 'p');
    for (int n = first; n <= last; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%08d.m%d:2,", n, n);
        std::ofstream(box / "cur" / name) << "From: Sender " << n << " <s" << n << "@example.org>\r\n"
                                          << "To: me@example.org\r\nSubject: Message " << n << "\r\n"
                                          << "Message-ID: <m" << n << "@example.org>\r\nX-Padding: " << padding
                                          << "\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\nBody " << n << "\r\n";
    }
    ASSERT_EQ(std::system(("chmod -R a+rwX " + shell_quoted(source.string())).c_str()), 0);
    doveadm("import " + user_arg() + "maildir:" + shell_quoted(source.string()) + " '' mailbox " + shell_quoted(folder));
    std::filesystem::remove_all(source);
}

// The client's trace, used to set a fault at the moment a command goes out and to count the
// responses that arrived after it.
struct Watch {
    std::function<bool(std::string_view)> matches;
    std::function<void()> fault;
    std::atomic<bool> fired = false;
    std::atomic<int> fetch_responses_after = 0;

    imap::Trace trace()
    {
        return [this](char direction, std::string_view text) {
            if (direction == 'C' && !fired && matches(text)) {
                fired = true;
                fault();
            } else if (direction == 'S' && fired && text.starts_with("* ") && text.find(" FETCH ") != std::string_view::npos) {
                ++fetch_responses_after;
            }
        };
    }
};

// A session through the proxy at `port`, then one synchronisation of `folder`.
async::Awaitable<Result<void>> sync_through(
    db::Pool pool, std::uint16_t port, net::ConnectOptions options, std::string folder, imap::Trace trace)
{
    // Named: a braced temporary inside the co_await would be destroyed twice by GCC 12.
    const imap::Credential credential {imap::Credential::Kind::Password, env_text("QM_DOVECOT_PASSWORD")};
    QM_CO_TRY(auto session, co_await imap::connect_imap(dovecot_user(), "localhost", port, credential, options));
    if (trace)
        session->set_trace(std::move(trace));
    QM_CO_TRY_VOID(co_await sync_mailbox(*session, pool, dovecot_user(), folder));
    (void)co_await imap::logout(*session);
    co_return Result<void> {};
}

class DovecotFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pool = db::open_cache_pool(m_dir.path() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        m_pool.emplace(std::move(*pool));
    }

    Result<void> sync(const std::string& folder, imap::Trace trace = {}, net::ConnectOptions options = {})
    {
        return async::block_on(sync_through(*m_pool, m_proxy.port(), options, folder, std::move(trace)));
    }

    std::int64_t scalar(const std::string& text) { return test::scalar(*m_pool, text); }

    // Rows of the folder, rows whose UID repeats, rows without the subject their message has.
    struct Shape {
        std::int64_t rows, duplicates, blank_or_wrong, unread;
        bool operator==(const Shape&) const = default;
    };
    Shape shape(const std::string& folder)
    {
        const std::string where = " FROM message WHERE account = " + sql_text(dovecot_user()) + " AND mailbox = " + sql_text(folder);
        return {scalar("SELECT COUNT(*)" + where), scalar("SELECT COUNT(*) - COUNT(DISTINCT uid)" + where),
            scalar("SELECT COUNT(*)" + where + " AND (subject IS NOT 'Message ' || uid OR from_address IS NULL OR size <= 0)"),
            scalar("SELECT COUNT(*)" + where + " AND unread = 1")};
    }
    std::int64_t rows_where(const std::string& folder, const std::string& condition)
    {
        return scalar("SELECT COUNT(*) FROM message WHERE mailbox = " + sql_text(folder) + " AND " + condition);
    }
    static std::string sql_text(const std::string& text)
    {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    test::TempDir m_dir;
    std::optional<db::Pool> m_pool;
    FaultProxy m_proxy {static_cast<std::uint16_t>(std::stoi(env_text("QM_DOVECOT_PORT")))};
};

bool first_fill_fetch(std::string_view c) { return c.find(" FETCH ") != c.npos && c.find("UID FETCH") == c.npos; }
bool new_mail_fetch(std::string_view c) { return c.find("UID FETCH") != c.npos && c.find("BODY.PEEK[HEADER]") != c.npos; }
bool flag_refresh(std::string_view c) { return c.find("UID FETCH") != c.npos && c.ends_with("(UID FLAGS)"); }

// A cut in the first fill leaves the folder without messages; the next synchronisation fills it.
TEST_F(DovecotFaults, ACutFirstFillWritesNothingAndTheNextSyncFillsTheFolder)
{
    struct Case {
        const char* name;
        FaultProxy::Direction direction;
        std::size_t bytes; // the whole response is about 650 kB
    };
    const Case cases[] = {
        {"server cut early in the response", FaultProxy::Direction::ToClient, 60'000},
        {"server cut late in the response", FaultProxy::Direction::ToClient, 500'000},
        {"client cut inside the command", FaultProxy::Direction::ToServer, 10},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "Fill" + std::to_string(++n);
        create_mailbox(folder);
        add_messages(folder, 1, 600);

        Watch watch {first_fill_fetch, [&] { m_proxy.drop_after(c.direction, c.bytes); }};
        auto cut = sync(folder, watch.trace());
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind(), AppError::Kind::Network) << app_error_display(cut.error());
        EXPECT_TRUE(m_proxy.dropped());
        if (c.direction == FaultProxy::Direction::ToClient)
            EXPECT_GT(watch.fetch_responses_after, 0) << "the cut came before any message arrived";
        EXPECT_EQ(shape(folder), (Shape {0, 0, 0, 0}));

        ASSERT_TRUE(sync(folder));
        EXPECT_EQ(shape(folder), (Shape {500, 0, 0, 500}));
        EXPECT_EQ(rows_where(folder, "uid BETWEEN 101 AND 600"), 500);
    }
}

// A cached folder of 1200 messages meets new mail, read marks and deletions from another client;
// the synchronisation is cut while it fetches the new headers, or while it refreshes the flags.
TEST_F(DovecotFaults, ACutRefreshLeavesTheCacheAsItWasOrOneStepOnAndTheNextSyncCompletesIt)
{
    struct Case {
        const char* name;
        bool (*command)(std::string_view);
        std::size_t bytes;
        std::int64_t rows_after_cut; // the new mail is stored before the flags are asked for
    };
    const Case cases[] = {
        {"cut in the new headers (about 260 kB)", new_mail_fetch, 100'000, 1200},
        {"cut in the flag refresh (about 45 kB)", flag_refresh, 20'000, 1400},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "Refresh" + std::to_string(++n);
        create_mailbox(folder);
        add_messages(folder, 1, 500);
        ASSERT_TRUE(sync(folder));
        add_messages(folder, 501, 1200);
        ASSERT_TRUE(sync(folder));
        ASSERT_EQ(shape(folder), (Shape {1200, 0, 0, 1200}));

        add_messages(folder, 1201, 1400);
        doveadm("flags add " + user_arg() + "'\\Seen' mailbox " + folder + " uid 1:600");
        doveadm("expunge " + user_arg() + "mailbox " + folder + " uid 900:949");

        Watch watch {c.command, [&] { m_proxy.drop_after(FaultProxy::Direction::ToClient, c.bytes); }};
        auto cut = sync(folder, watch.trace());
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind(), AppError::Kind::Network) << app_error_display(cut.error());
        EXPECT_GT(watch.fetch_responses_after, 0) << "the cut came before any reply arrived";
        // No read mark and no deletion from a partial flag list; the new mail whole or not at all.
        EXPECT_EQ(shape(folder), (Shape {c.rows_after_cut, 0, 0, c.rows_after_cut}));

        ASSERT_TRUE(sync(folder));
        EXPECT_EQ(shape(folder), (Shape {1350, 0, 0, 750}));
        EXPECT_EQ(rows_where(folder, "uid BETWEEN 900 AND 949"), 0);
        EXPECT_EQ(rows_where(folder, "uid <= 600 AND unread = 0"), 600);
        EXPECT_EQ(rows_where(folder, "uid > 1200"), 200);
    }
}

struct Timed {
    Result<void> result = std::unexpected(AppError::other("not run"));
    Clock::time_point locked, ended;
};

// One operation of the account: it holds the account's lock for the whole synchronisation.
async::Awaitable<void> locked_sync(AppState& state, std::uint16_t port, net::ConnectOptions options, std::string folder,
    imap::Trace trace, Timed& out)
{
    auto lock = state.account_lock(dovecot_user());
    auto guard = co_await lock->lock();
    out.locked = Clock::now();
    out.result = co_await sync_through(state.pool, port, options, std::move(folder), std::move(trace));
    out.ended = Clock::now();
}

// A server that stops answering in the middle of a command: the inactivity deadline ends the
// operation with a Network error, its lock goes, and the next operation of the account runs.
TEST_F(DovecotFaults, ASilentServerTimesOutAndReleasesTheAccountLock)
{
    // The program waits two minutes; the test shortens the wait through the connection options.
    ASSERT_EQ(net::ConnectOptions {}.read_timeout, std::chrono::seconds(120));
    net::ConnectOptions quick;
    quick.read_timeout = 2s;

    create_mailbox("Quiet");
    add_messages("Quiet", 1, 40);
    AppState state(*m_pool);
    Watch watch {first_fill_fetch, [&] { m_proxy.stall(); }};

    Timed first, second;
    auto stalled = async::spawn(locked_sync(state, m_proxy.port(), quick, "Quiet", watch.trace(), first));
    auto lock = state.account_lock(dovecot_user());
    while (!watch.fired && !stalled.is_finished())
        std::this_thread::sleep_for(10ms);
    auto waiting = async::spawn(locked_sync(state, m_proxy.port(), {}, "Quiet", {}, second));
    while (lock->waiting() == 0 && !waiting.is_finished())
        std::this_thread::sleep_for(10ms);
    stalled.join_blocking();
    waiting.join_blocking();

    ASSERT_FALSE(first.result);
    EXPECT_EQ(first.result.error(), AppError::network("no answer from the server within 2 s"));
    EXPECT_GE(first.ended - first.locked, quick.read_timeout);
    ASSERT_TRUE(second.result) << app_error_display(second.result.error());
    EXPECT_GE(second.locked, first.ended);
    EXPECT_FALSE(lock->is_locked());
    EXPECT_EQ(shape("Quiet"), (Shape {40, 0, 0, 40}));
    EXPECT_EQ(m_proxy.connections_accepted(), 2u);
}

// Aborting the operation that waits for the silent server ends it at once, with its lock.
TEST_F(DovecotFaults, AbortingAnOperationStuckOnASilentServerReleasesTheAccountLock)
{
    create_mailbox("Stuck");
    add_messages("Stuck", 1, 40);
    AppState state(*m_pool);
    Watch watch {first_fill_fetch, [&] { m_proxy.stall(); }};

    Timed first, second;
    auto stuck = async::spawn(locked_sync(state, m_proxy.port(), {}, "Stuck", watch.trace(), first));
    auto lock = state.account_lock(dovecot_user());
    while (!watch.fired && !stuck.is_finished())
        std::this_thread::sleep_for(10ms);
    auto waiting = async::spawn(locked_sync(state, m_proxy.port(), {}, "Stuck", {}, second));
    while (lock->waiting() == 0 && !waiting.is_finished())
        std::this_thread::sleep_for(10ms);
    const auto aborted = Clock::now();
    stuck.abort();
    stuck.join_blocking();
    waiting.join_blocking();

    EXPECT_TRUE(stuck.was_aborted());
    ASSERT_TRUE(second.result) << app_error_display(second.result.error());
    EXPECT_LT(second.locked - aborted, 10s) << "the abort waited for the read deadline";
    EXPECT_EQ(shape("Stuck"), (Shape {40, 0, 0, 40}));
}

// A slow but steady server is not a silent one: the deadline counts from the last data received,
// so a response that takes longer than the deadline in all still completes.
TEST_F(DovecotFaults, ASlowServerThatKeepsSendingIsNotTimedOut)
{
    net::ConnectOptions quick;
    quick.read_timeout = 1s;
    create_mailbox("Slow");
    add_messages("Slow", 1, 500);

    Watch watch {first_fill_fetch, [&] { m_proxy.slow(4096, 10ms); }};
    const auto started = Clock::now();
    auto done = sync("Slow", watch.trace(), quick);
    const auto took = Clock::now() - started;
    m_proxy.full_speed();
    ASSERT_TRUE(done) << app_error_display(done.error());
    EXPECT_GT(took, quick.read_timeout);
    EXPECT_EQ(shape("Slow"), (Shape {500, 0, 0, 500}));
}

} // namespace
} // namespace qm::sync
