// Start-up over a filled cache against a loopback Dovecot: an INBOX watcher's first pass up to its
// first IDLE, then the INBOX sync that the page asks for at start-up, as the program runs them.
// Reports the medians of both times and the flag refreshes of INBOX the watcher sent before IDLE.
//
//   tests/support/dovecot-fixture run -- build/bench/startup_bench
//   tests/support/dovecot-fixture run --hide CONDSTORE -- build/bench/startup_bench   (no mod-sequences)
//
// The program runs itself again under tests/support/with-keyring, which holds the password.
// QM_BENCH_MESSAGES sets the INBOX's size (5000), QM_BENCH_RUNS the runs (7).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "bench/dovecot_bench.hpp"
#include "bench/mail_corpus.hpp"
#include "commands/sync_folder.hpp"
#include "core/async/task.hpp"
#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "secrets/keyring.hpp"
#include "state/app_state.hpp"
#include "state/application.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"
#include "watcher/folder_watcher.hpp"

using namespace qm;
using namespace qm::bench;

namespace {

class Events : public ports::EventSink {
public:
    void emit(std::string_view, std::string) override { }
};

class Window : public ports::WindowPort {
public:
    void show_main_window() override { }
    bool main_window_focused() override { return true; }
};

async::Awaitable<Result<void>> fill_cache(db::Pool pool)
{
    QM_CO_TRY(auto session, co_await open_session());
    QM_CO_TRY_VOID(co_await sync::sync_folder_list(*session, pool, account()));
    QM_CO_TRY_VOID(co_await sync::sync_mailbox(*session, pool, account(), "INBOX"));
    (void)co_await imap::logout(*session);
    co_return Result<void> {};
}

// The watcher's client lines, and when its first IDLE went out.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::optional<Clock::time_point> idle;
};

} // namespace

int main(int argc, char** argv)
{
    run_inside_keyring(argc, argv, QM_SOURCE_DIR);
    const std::size_t count = setting("QM_BENCH_MESSAGES", 5000);
    const std::size_t runs = setting("QM_BENCH_RUNS", 7);

    const MailCorpus corpus;
    std::vector<bool> read(count);
    for (std::size_t i = 0; i < count; ++i)
        read[i] = i % 2 == 0;
    seed_folder("INBOX", count, [&](std::size_t i) { return corpus.message(i); }, &read);

    const auto dir = program_home("qm-startup-bench");

    // The cache an earlier run left: the newest 500 with their bodies and Message-IDs, so that
    // neither the prefetch nor the backfill has work.
    auto pool = check(db::open_cache_pool(dir / "cache.sqlite"), "cache");
    check(async::block_on(fill_cache(pool)), "first fill");
    {
        auto lease = check(pool.acquire(), "pool");
        check(lease->exec("UPDATE message SET raw = 'x', message_id = COALESCE(message_id, '')"), "bodies");
    }

    Events events;
    Window window;
    std::vector<double> to_idle, page_sync, refreshes;
    for (std::size_t run = 0; run < runs; ++run) {
        auto app = std::make_shared<Application>(Application::Ports {.events = &events, .window = &window},
            std::vector<std::string> {"quillmere"});
        auto state = std::make_shared<AppState>(pool);
        app->manage(state);
        auto trace = std::make_shared<Trace>();
        watcher::WatchTimers timers;
        timers.on_session = [trace](imap::Session& session) {
            session.set_trace([trace](char direction, std::string_view line) {
                if (direction != 'C')
                    return;
                std::lock_guard lock(trace->mutex);
                trace->sent.emplace_back(line);
                if (!trace->idle && line.ends_with(" IDLE"))
                    trace->idle = Clock::now();
            });
        };
        const auto started = Clock::now();
        auto task = async::spawn(watcher::watch_folder(app, account(), "INBOX", timers));
        for (;;) {
            {
                std::lock_guard lock(trace->mutex);
                if (trace->idle)
                    break;
            }
            if (ms_since(started) > 60'000)
                die("the watcher reached no IDLE");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard lock(trace->mutex);
            to_idle.push_back(std::chrono::duration<double, std::milli>(*trace->idle - started).count());
            std::string selected;
            int n = 0;
            for (const auto& line : trace->sent) {
                if (auto at = line.find(" SELECT "); at != std::string::npos)
                    selected = line.substr(at + 8);
                n += selected == "\"INBOX\"" && line.ends_with(" (UID FLAGS)");
            }
            refreshes.push_back(n);
        }
        // The page's start-up sync, right after.
        const auto asked = Clock::now();
        check(async::block_on(commands::sync_folder({app, state}, {account(), "INBOX"})), "sync_folder");
        page_sync.push_back(ms_since(asked));
        task.abort();
        task.join_blocking();
        // The sync's INBOX prefetch task finds every body cached and logs out.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::printf("INBOX of %zu messages, 500 newest cached, medians of %zu runs\n", count, runs);
    std::printf("watcher start to first IDLE           median %9.3f ms (min %.3f, max %.3f)\n", median(to_idle),
        *std::min_element(to_idle.begin(), to_idle.end()), *std::max_element(to_idle.begin(), to_idle.end()));
    std::printf("page's sync_folder of INBOX after it   median %9.3f ms (min %.3f, max %.3f)\n", median(page_sync),
        *std::min_element(page_sync.begin(), page_sync.end()), *std::max_element(page_sync.begin(), page_sync.end()));
    std::printf("INBOX flag refreshes before IDLE       median %9.0f\n", median(refreshes));
    std::filesystem::remove_all(dir);
    return 0;
}
