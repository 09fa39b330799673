// Folder synchronisation against a loopback Dovecot with a large INBOX (realistic sizes, half
// read): the first fill, a cycle without changes and a cycle after 1% of the flags changed
// elsewhere, each beside the same commands sent by a minimal raw TLS client (the floor); then
// the cache-reading commands over the filled cache.
//
//   tests/support/dovecot-fixture run -- build/bench/sync_bench
//
// QM_BENCH_MESSAGES sets the INBOX's size (100000), QM_BENCH_RUNS the runs per figure (5). An
// INBOX that already holds that many messages (a server kept with `dovecot-fixture start`) is used
// as it is, with its read states taken from the server, so that repeated runs skip the seeding.
#include <cstdio>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "bench/dovecot_bench.hpp"
#include "bench/mail_corpus.hpp"
#include "commands/cache_reading.hpp"
#include "db/cache.hpp"
#include "db/queries.hpp"
#include "imap/client_error.hpp"
#include "imap/commands.hpp"
#include "state/app_state.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"

using namespace qm;
using namespace qm::bench;

namespace {

constexpr const char* k_folder = "INBOX";

async::Awaitable<Result<void>> fill_everything(imap::Session& session, db::Pool pool)
{
    QM_CO_TRY_VOID(co_await sync::sync_folder_list(session, pool, account()));
    QM_CO_TRY_VOID(co_await sync::sync_mailbox(session, pool, account(), k_folder));
    QM_CO_TRY(auto headers, co_await imap::fetch_headers(session, k_folder, "1:*", true));
    co_return co_await sync::insert_summaries(pool, account(), k_folder, std::move(headers));
}

async::Awaitable<Result<double>> timed_sync(imap::Session& session, db::Pool pool)
{
    const auto start = Clock::now();
    QM_CO_TRY_VOID(co_await sync::sync_mailbox(session, pool, account(), k_folder));
    co_return ms_since(start);
}

// The INBOX's read states by UID, when it holds exactly `count` messages with UIDs 1..count.
async::Awaitable<Result<std::optional<std::vector<bool>>>> seeded_read_states(imap::Session& session, std::size_t count)
{
    QM_CO_TRY(auto status, co_await imap::select_folder(session, k_folder));
    if (status.exists != count || count == 0)
        co_return std::optional<std::vector<bool>> {};
    std::vector<bool> read(count);
    std::size_t seen_uids = 0;
    bool numbered = true;
    const std::function<void(imap::FetchData&&)> keep = [&](imap::FetchData&& reply) {
        if (!reply.uid || *reply.uid == 0 || *reply.uid > count) {
            numbered = false;
            return;
        }
        ++seen_uids;
        read[*reply.uid - 1] = reply.has_flag("\\Seen");
    };
    if (auto fetched = co_await session.fetch_each("1:*", "(UID FLAGS)", false, keep); !fetched)
        co_return std::unexpected(imap::imap_error(std::move(fetched).error()));
    if (!numbered || seen_uids != count)
        co_return std::optional<std::vector<bool>> {};
    co_return std::optional(std::move(read));
}

template <class T>
async::Awaitable<Result<double>> timed(async::Awaitable<Result<T>> work)
{
    const auto start = Clock::now();
    QM_CO_TRY_VOID(co_await std::move(work));
    co_return ms_since(start);
}

void clear_cache(db::Pool& pool)
{
    auto lease = check(pool.acquire(), "pool");
    check(lease->exec("DELETE FROM mailbox"), "clear");
}

void print(const char* what, double ours, double floor)
{
    std::printf("%-38s median %9.1f ms   floor %9.1f ms   ratio %5.2f\n", what, ours, floor, ours / floor);
}

} // namespace

int main()
{
    const std::size_t count = setting("QM_BENCH_MESSAGES", 100'000);
    const std::size_t runs = setting("QM_BENCH_RUNS", 5);
    const MailCorpus corpus;
    std::mt19937 random(7);
    std::vector<bool> read(count);
    for (std::size_t i = 0; i < count; ++i)
        read[i] = random() % 2 == 0;

    {
        auto probe = check(async::block_on(open_session()), "session");
        if (auto kept = check(async::block_on(seeded_read_states(*probe, count)), "read states")) {
            read = std::move(*kept);
            std::printf("INBOX already holds %zu messages: seeding skipped\n", count);
        } else {
            std::printf("seeding INBOX with %zu messages (half read)\n", count);
            auto seeding = Clock::now();
            seed_folder(k_folder, count, [&](std::size_t i) { return corpus.message(i); }, &read);
            std::printf("seeded in %.1f s\n", ms_since(seeding) / 1000);
        }
        (void)async::block_on(imap::logout(*probe));
    }

    const auto dir = std::filesystem::temp_directory_path() / ("qm-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "config" / "com.vandrel.quillmere");
    std::ofstream(dir / "config" / "com.vandrel.quillmere" / "accounts.json")
        << "[{\"email\": \"" << account() << "\", \"imap_host\": \"localhost\", \"imap_port\": " << env("QM_DOVECOT_PORT") << "}]";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto pool = check(db::open_cache_pool(dir / "cache.sqlite"), "cache");
    auto session = check(async::block_on(open_session()), "session");
    RawClient raw;
    const std::string n = std::to_string(count);
    const std::string first = std::to_string(count > 499 ? count - 499 : 1);

    // First fill: an empty cache gets the newest 500 headers (the session is open already).
    std::vector<double> fill, fill_floor;
    for (std::size_t run = 0; run < runs; ++run) {
        clear_cache(pool);
        fill.push_back(check(async::block_on(timed_sync(*session, pool)), "first fill"));
        auto start = Clock::now();
        raw.command("SELECT INBOX");
        raw.command("FETCH " + first + ":" + n + " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])");
        fill_floor.push_back(ms_since(start));
    }

    clear_cache(pool);
    auto filling = Clock::now();
    {
        // On a session of its own: a server session that has sent every header of the folder
        // answers later SELECTs more slowly, which would be charged to the cycles below.
        auto filler = check(async::block_on(open_session()), "session");
        check(async::block_on(fill_everything(*filler, pool)), "fill");
        (void)async::block_on(imap::logout(*filler));
    }
    std::printf("cache filled with every header in %.1f s\n", ms_since(filling) / 1000);

    // The floor of a cycle: what sync_mailbox sends once the cache holds the folder.
    const auto cycle_floor = [&] {
        auto start = Clock::now();
        raw.command("SELECT INBOX");
        raw.command("UID FETCH " + std::to_string(count + 1) + ":* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])");
        raw.command("UID FETCH 1:" + n + " (UID FLAGS)");
        return ms_since(start);
    };

    std::vector<double> idle, idle_floor;
    for (std::size_t run = 0; run < runs; ++run) {
        idle.push_back(check(async::block_on(timed_sync(*session, pool)), "no-change cycle"));
        idle_floor.push_back(cycle_floor());
    }

    // 1% of the flags changed by another client before each run: as many set as cleared.
    std::vector<double> changed, changed_floor;
    std::uniform_int_distribution<std::size_t> pick(1, count);
    for (std::size_t run = 0; run < runs; ++run) {
        std::string seen, unseen;
        for (std::size_t k = 0; k < count / 100; ++k) {
            const std::size_t uid = pick(random);
            auto& set = read[uid - 1] ? unseen : seen;
            read[uid - 1] = !read[uid - 1];
            set += (set.empty() ? "" : ",") + std::to_string(uid);
        }
        if (!seen.empty())
            doveadm("flags add -u " + quoted(account()) + " '\\Seen' mailbox INBOX uid " + seen);
        if (!unseen.empty())
            doveadm("flags remove -u " + quoted(account()) + " '\\Seen' mailbox INBOX uid " + unseen);
        changed.push_back(check(async::block_on(timed_sync(*session, pool)), "changed cycle"));
        changed_floor.push_back(cycle_floor());
    }
    (void)async::block_on(imap::logout(*session));
    std::printf("cycles measured; now the cache-reading commands\n");

    // The cache-reading commands over the filled cache.
    auto state = std::make_shared<AppState>(pool);
    const commands::CommandContext context {nullptr, state};
    std::vector<double> folders, cached;
    for (std::size_t run = 0; run < runs; ++run) {
        folders.push_back(check(async::block_on(timed(commands::list_folders(context, {}))), "list_folders"));
        cached.push_back(check(async::block_on(timed(commands::list_cached(context, {account(), k_folder}))), "list_cached"));
    }
    std::vector<std::pair<std::string, double>> searches;
    for (const char* query : {"quarterly", "report budget", "#4242", "zz", "sender number 77"}) {
        std::vector<double> samples;
        for (std::size_t run = 0; run < runs; ++run)
            samples.push_back(check(
                async::block_on(timed(commands::search_messages(context, commands::SearchMessagesArgs {query}))), "search"));
        searches.emplace_back(query, median(samples));
    }

    std::printf("\nINBOX of %zu messages, medians of %zu runs\n", count, runs);
    print("first fill (newest 500, open session)", median(fill), median(fill_floor));
    print("cycle without changes", median(idle), median(idle_floor));
    print("cycle after 1% of flags changed", median(changed), median(changed_floor));
    std::printf("list_folders                           median %9.3f ms\n", median(folders));
    std::printf("list_cached (500 newest)               median %9.3f ms\n", median(cached));
    for (const auto& [query, ms] : searches)
        std::printf("search_messages %-22s median %9.3f ms\n", ("\"" + query + "\"").c_str(), ms);
    std::printf("targets: every cycle within 1.5x of its floor\n");
    std::filesystem::remove_all(dir);
    return 0;
}
