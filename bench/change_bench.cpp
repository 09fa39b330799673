// Flag changes through the write-back queue against a loopback Dovecot with a 5,000-message
// INBOX: 500 set_read back to back on the cached newest 500, timed from the first command until
// the queue is empty (every change confirmed by the server), with the IMAP sessions the queue
// opened, beside the floor: the same 500 UID STOREs sent one by one by a minimal raw client on one
// session of its own (login included, as the queue's first change pays for its session).
//
//   tests/support/dovecot-fixture run -- build/bench/change_bench
//
// QM_BENCH_MESSAGES sets the INBOX's size (5000), QM_BENCH_CHANGES the changes per run (500),
// QM_BENCH_RUNS the runs per figure (5). Runs inside tests/support/with-keyring by itself.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

#include "bench/dovecot_bench.hpp"
#include "bench/mail_corpus.hpp"
#include "commands/dispatcher.hpp"
#include "db/cache.hpp"
#include "db/queries.hpp"
#include "imap/commands.hpp"
#include "secrets/keyring.hpp"
#include "state/app_state.hpp"
#include "support/fake_ports.hpp"
#include "sync/mailbox_sync.hpp"

using namespace qm;
using namespace qm::bench;

namespace {

std::int64_t queued(db::Pool& pool)
{
    auto lease = check(pool.acquire(), "pool");
    auto statement = check(lease->prepare("SELECT count(*) FROM pending_change"), "count");
    auto count = check(statement.query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); }), "count");
    return count.value_or(0);
}

// The server's \Seen messages of INBOX, counted by the raw client.
std::size_t seen_on_server()
{
    const std::string out = [] {
        const std::string command = "doveadm -c " + quoted(env("QM_DOVECOT_CONFIG")) + " search -u " + quoted(account())
            + " mailbox INBOX SEEN | wc -l";
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[64] = {};
        if (!pipe || !std::fgets(buffer, sizeof buffer, pipe))
            die("doveadm search");
        ::pclose(pipe);
        return std::string(buffer);
    }();
    return static_cast<std::size_t>(std::stoul(out));
}

} // namespace

int main(int argc, char** argv)
{
    run_inside_keyring(argc, argv, QM_SOURCE_DIR);
    const std::size_t count = setting("QM_BENCH_MESSAGES", 5000);
    const std::size_t changes = setting("QM_BENCH_CHANGES", 500);
    const std::size_t runs = setting("QM_BENCH_RUNS", 5);

    const MailCorpus corpus;
    seed_folder("INBOX", count, [&](std::size_t i) { return corpus.message(i); });

    const auto dir = program_home("qm-change-bench");

    auto pool = check(db::open_cache_pool(dir / "cache.sqlite"), "cache");
    {
        auto fill = [&]() -> async::Awaitable<Result<void>> {
            QM_CO_TRY(auto session, co_await open_session());
            QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, pool, account(), "INBOX"));
            (void)co_await imap::logout(*session);
            co_return Result<void> {};
        };
        check(async::block_on(fill()), "first fill");
    }
    std::vector<std::uint32_t> uids;
    {
        auto lease = check(pool.acquire(), "pool");
        auto statement = check(lease->prepare("SELECT uid FROM message ORDER BY uid DESC LIMIT ?"), "uids");
        uids = check(statement.query<std::uint32_t>([](const db::Row& row) { return row.get<std::uint32_t>(0); },
                         static_cast<std::uint32_t>(changes)),
            "uids");
    }
    if (uids.size() < changes)
        die("fewer cached messages than changes");

    test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    auto state = std::make_shared<AppState>(pool);
    app->manage(state);
    // Each run starts without a session, as the floor does.
    state->change_drains.set_timers({std::chrono::milliseconds(50), std::chrono::seconds(1), std::chrono::seconds(5)});

    std::vector<double> answered_ms, queue_ms, floor_ms;
    std::vector<double> sessions;
    for (std::size_t run = 0; run < runs; ++run) {
        const bool read = run % 2 == 0;
        const auto sessions_before = state->change_drains.sessions_opened();
        std::vector<std::future<std::string>> answers;
        const auto started = Clock::now();
        for (auto uid : uids) {
            auto promise = std::make_shared<std::promise<std::string>>();
            answers.push_back(promise->get_future());
            nlohmann::json args {{"account", account()}, {"folder", "INBOX"}, {"uid", uid}, {"read", read}};
            commands::Invocation invocation {"set_read", std::move(args), app,
                commands::Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
            if (!commands::invoke_handler(invocation))
                die("set_read was not dispatched");
        }
        for (auto& answer : answers)
            if (answer.get() != R"({"ok":null})")
                die("set_read failed");
        answered_ms.push_back(ms_since(started));
        while (queued(pool) > 0) {
            if (ms_since(started) > 120'000)
                die("the queue did not drain");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        queue_ms.push_back(ms_since(started));
        if (seen_on_server() != (read ? changes : 0))
            die("the server does not hold the changes");
        // The drain's session goes after its linger; the next run opens a new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sessions.push_back(static_cast<double>(state->change_drains.sessions_opened() - sessions_before));

        // The floor sets the flags back the other way, one UID STORE per change.
        const auto floor_started = Clock::now();
        {
            RawClient client;
            client.command("SELECT INBOX");
            for (auto uid : uids)
                client.command("UID STORE " + std::to_string(uid) + (read ? " -" : " +") + "FLAGS.SILENT (\\Seen)");
            client.command("LOGOUT");
        }
        floor_ms.push_back(ms_since(floor_started));
        if (seen_on_server() != (read ? 0 : changes))
            die("the floor's changes are not on the server");
    }

    const double queue = median(queue_ms);
    const double floor = median(floor_ms);
    const auto range = [](const std::vector<double>& samples) {
        const auto [low, high] = std::ranges::minmax(samples);
        return std::to_string(static_cast<long>(low + 0.5)) + "-" + std::to_string(static_cast<long>(high + 0.5));
    };
    std::printf("%zu set_read back to back on %zu messages (median of %zu runs, range in brackets)\n", changes, count, runs);
    std::printf("  all answered:               %8.1f ms [%s]\n", median(answered_ms), range(answered_ms).c_str());
    std::printf("  all on the server (queue):  %8.1f ms [%s], %.0f session(s) opened per run [max %.0f]\n", queue,
        range(queue_ms).c_str(), median(sessions), std::ranges::max(sessions));
    std::printf("  single-session floor:       %8.1f ms [%s] (%zu UID STOREs on one raw session, login included)\n", floor,
        range(floor_ms).c_str(), changes);
    std::printf("  ratio queue / floor:        %8.2f\n", floor > 0 ? queue / floor : 0.0);
    std::filesystem::remove_all(dir);
    return 0;
}
