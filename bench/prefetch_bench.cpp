// Body prefetch throughput: messages fetched, parsed (body lists, HTML to text, search text,
// Message-ID) and stored per second through prefetch_bodies, against a loopback Dovecot seeded
// with realistic mail, beside the raw protocol's floor for the same fetches.
//
//   tests/support/dovecot-fixture run -- build/bench/prefetch_bench
//
// QM_BENCH_MESSAGES sets the folder's size (1500), QM_BENCH_RUNS the number of runs (5).
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "bench/dovecot_bench.hpp"
#include "bench/mail_corpus.hpp"
#include "core/freed_memory.hpp"
#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/prefetch.hpp"

using namespace qm;
using namespace qm::bench;

namespace {

// Times the body prefetch from a real IMAP server into a SQLite cache, then times its parts
// separately: fetching through the client, fetching over a bare connection, parsing, and storing.
// main seeds the folder and caches every header first, because each run then only empties the body
// columns of existing rows and has them filled again. One session and one cache pool serve the
// client side throughout. The fetch and store loops address messages as UIDs 1 to `count`, so they
// depend on a folder that was empty before seeding. Medians of the runs are printed side by side
// at the end.
constexpr const char* k_folder = "Bench";
constexpr std::uint32_t k_limit = 300; // what one sync_folder prefetch asks for

// Reads the first column of a one-row query. No row gives -1, which no COUNT can equal, so the
// comparisons in main fail instead of passing by chance. The lease is given back on return,
// leaving the connection free for the next step.
std::int64_t scalar(db::Pool& pool, const std::string& sql)
{
    auto lease = check(pool.acquire(), "pool");
    auto statement = check(lease->prepare(sql), "prepare");
    auto value = check(statement.query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); }), "query");
    return value ? *value : -1;
}

// Every header of the folder into the cache (the first fill alone takes only the newest 500).
// Leaves the folder selected.
async::Awaitable<Result<void>> cache_headers(imap::Session& session, db::Pool pool)
{
    QM_CO_TRY_VOID(co_await sync::sync_mailbox(session, pool, account(), k_folder));
    // Asks for the whole folder, which overlaps what sync_mailbox has just stored. main checks
    // afterwards that the row count equals the number of seeded messages.
    QM_CO_TRY(auto headers, co_await imap::fetch_headers(session, k_folder, "1:*", true));
    co_return co_await sync::insert_summaries(pool, account(), k_folder, std::move(headers));
}

// prefetch_bodies in calls of 300 until every body is cached; milliseconds.
async::Awaitable<Result<double>> prefetch_all(imap::Session& session, db::Pool pool, std::size_t count)
{
    const auto start = Clock::now();
    // Makes as many calls as `count` needs at k_limit each, rounded up: 1500 messages take 5
    // calls, 1600 take 6. The loop counts requests, not stored bodies, so main verifies the rows
    // after each run.
    for (std::size_t done = 0; done < count; done += k_limit)
        QM_CO_TRY_VOID(co_await sync::prefetch_bodies(session, pool, account(), k_folder, k_limit));
    co_return ms_since(start);
}

// The same UID FETCH commands through the client (fetch_body), nothing parsed or stored; ms.
async::Awaitable<Result<double>> fetch_all(imap::Session& session, std::size_t count)
{
    const auto start = Clock::now();
    // Walks down from the highest UID in groups of ten, the last one shorter. For 25 messages the
    // groups are 25 to 16, 15 to 6 and 5 to 1.
    for (std::size_t high = count; high > 0;) {
        std::vector<std::uint32_t> uids;
        for (int k = 0; k < 10 && high > 0; ++k, --high)
            uids.push_back(static_cast<std::uint32_t>(high));
        // No folder is passed, so this reads from whichever one the session has selected.
        QM_CO_TRY(auto bodies, co_await imap::fetch_body(session, uids));
        // A reply with bodies missing would look fast, so it ends the measurement as an error.
        if (bodies.size() != uids.size())
            co_return std::unexpected(AppError::other("fetch_body returned " + std::to_string(bodies.size()) + " bodies"));
    }
    co_return ms_since(start);
}

async::Awaitable<Result<std::unique_ptr<imap::Session>>> session_on_folder()
{
    QM_CO_TRY(auto session, co_await open_session());
    QM_CO_TRY_VOID(co_await imap::select_folder(*session, k_folder));
    co_return session;
}

} // namespace

int main()
{
    // The allocator as the program sets it up: the parse workers share its arenas.
    limit_malloc_arenas();
    const std::size_t count = setting("QM_BENCH_MESSAGES", 1500);
    const std::size_t runs = setting("QM_BENCH_RUNS", 5);
    // The same index is asked for again when sizing, seeding, parsing and storing. The figures
    // describe one set of mail only as long as message(i) gives the same text each time.
    const MailCorpus corpus;

    std::size_t bytes = 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i)
        sizes.push_back(corpus.message(i).size());
    for (auto s : sizes)
        bytes += s;
    auto sorted = sizes;
    std::sort(sorted.begin(), sorted.end());
    // The middle element is read directly, so `count` must be at least 1.
    std::printf("seeding %zu messages: median %.1f KB, mean %.1f KB\n", count, sorted[count / 2] / 1024.0,
        bytes / 1024.0 / static_cast<double>(count));
    // The folder has to be new: seeding then gives the messages UIDs from 1 upwards, which the
    // fetch and store loops rely on.
    doveadm("mailbox create -u " + quoted(account()) + " " + k_folder);
    const auto seeding = Clock::now();
    seed_folder(k_folder, count, [&](std::size_t i) { return corpus.message(i); });
    std::printf("seeded in %.1f s\n", ms_since(seeding) / 1000);

    const auto dir = std::filesystem::temp_directory_path() / ("qm-prefetch-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pool = check(db::open_cache_pool(dir / "cache.sqlite"), "cache");
    auto session = check(async::block_on(session_on_folder()), "session");
    check(async::block_on(cache_headers(*session, pool)), "headers");
    // Bodies are stored into rows that exist already, so a missing header would leave less work to
    // time.
    if (scalar(pool, "SELECT COUNT(*) FROM message") != static_cast<std::int64_t>(count))
        die("headers not all cached");

    std::vector<double> ours;
    for (std::size_t run = 0; run < runs; ++run) {
        {
            auto lease = check(pool.acquire(), "pool");
            // Puts the rows back to headers only, so each run has every body to fetch. The
            // surrounding block returns the lease before prefetch_all starts its clock, which
            // keeps the reset out of the timing.
            check(lease->exec("UPDATE message SET raw = NULL, search_body = '', message_id = NULL"), "reset");
        }
        ours.push_back(check(async::block_on(prefetch_all(*session, pool, count)), "prefetch"));
        // Both columns were cleared by the reset, so a row counts only if this run has stored its
        // body and its Message-ID.
        if (scalar(pool, "SELECT COUNT(*) FROM message WHERE raw IS NOT NULL AND message_id IS NOT NULL") != static_cast<std::int64_t>(count))
            die("not every body was stored");
    }
    std::vector<double> client_fetch;
    for (std::size_t run = 0; run < runs; ++run)
        client_fetch.push_back(check(async::block_on(fetch_all(*session, count)), "fetch"));
    (void)async::block_on(imap::logout(*session));

    // The floor: the same UID FETCH commands (ten UIDs each, newest first), bytes read and dropped.
    std::vector<double> floor_batches, floor_one;
    {
        RawClient raw;
        // This client has a connection of its own, and IMAP allows UID FETCH only once a folder is
        // selected on it.
        raw.command(std::string("SELECT ") + k_folder);
        for (std::size_t run = 0; run < runs; ++run) {
            auto start = Clock::now();
            for (std::size_t high = count; high > 0;) {
                std::string set;
                // Builds the same groups as fetch_all, so the two times differ by the client's
                // work and not by the commands sent.
                for (int k = 0; k < 10 && high > 0; ++k, --high)
                    set += (set.empty() ? "" : ",") + std::to_string(high);
                // BODY.PEEK[] returns the message without setting the \Seen flag, so repeated runs
                // leave the folder as it was.
                raw.command("UID FETCH " + set + " (UID BODY.PEEK[])");
            }
            floor_batches.push_back(ms_since(start));
            start = Clock::now();
            // The whole folder in a single command, which shows what the round trips of the small
            // groups cost.
            raw.command("UID FETCH 1:* (UID BODY.PEEK[])");
            floor_one.push_back(ms_since(start));
        }
    }

    // Parsing alone (no network, no cache), for where the time goes.
    std::vector<double> parse;
    {
        // The messages are generated before the clock starts, so only parsing is timed. They are
        // parsed one after another on this thread.
        std::vector<std::string> raws;
        for (std::size_t i = 0; i < count; ++i)
            raws.push_back(corpus.message(i));
        for (std::size_t run = 0; run < runs; ++run) {
            auto start = Clock::now();
            for (const auto& raw : raws)
                (void)sync::describe_raw_message(raw);
            parse.push_back(ms_since(start));
        }
    }

    // Storing alone (parsed beforehand), with the body search text and with it left empty: the
    // difference is the search index's share. Row by row, ten rows per transaction, and as the
    // prefetch writes them: store_bodies in groups (one statement per group).
    std::vector<double> store_full, store_no_text, group_full, group_no_text;
    {
        std::vector<std::string> raws;
        std::vector<sync::StoredBody> bodies;
        for (std::size_t i = 0; i < count; ++i) {
            raws.push_back(corpus.message(i));
            bodies.push_back(sync::describe_raw_message(raws.back()));
        }
        std::size_t text = 0;
        for (const auto& b : bodies)
            text += b.search_body.size();
        std::printf("body search text: mean %.1f KB per message\n", text / 1024.0 / static_cast<double>(count));
        auto lease = check(pool.acquire(), "pool");
        // Doubling the runs gives each variant its full number: with 5 runs, passes 0, 2, 4, 6 and
        // 8 store the text and the odd ones leave it empty. Alternating them spreads any drift of
        // the machine over both.
        for (std::size_t run = 0; run < runs * 2; ++run) {
            check(lease->exec("UPDATE message SET raw = NULL, search_body = '', message_id = NULL"), "reset");
            const bool with_text = run % 2 == 0;
            const auto start = Clock::now();
            for (std::size_t i = 0; i < count; i += 10) {
                check(lease->exec("BEGIN IMMEDIATE"), "begin");
                for (std::size_t k = i; k < std::min(count, i + 10); ++k) {
                    // The copy is made in both variants, so it adds the same kind of work to each
                    // and the original keeps its text for later passes.
                    sync::StoredBody body = bodies[k];
                    if (!with_text)
                        body.search_body.clear();
                    // Rows are addressed by UID, which is the index plus one: the first message is
                    // UID 1.
                    check(sync::store_raw_message(*lease, account(), k_folder, static_cast<std::uint32_t>(k + 1), raws[k], body), "store");
                }
                // The commit is inside the timed part, so the cost of ending each ten-row
                // transaction is counted.
                check(lease->exec("COMMIT"), "commit");
            }
            (with_text ? store_full : store_no_text).push_back(ms_since(start));
        }
        std::vector<sync::FetchedBody> fetched, fetched_no_text;
        for (std::size_t i = 0; i < count; ++i) {
            // Both variants are prepared in full before timing, so unlike the row-by-row loop no
            // body is copied by the bench while the clock runs.
            fetched.push_back({static_cast<std::uint32_t>(i + 1), raws[i], bodies[i]});
            fetched_no_text.push_back(fetched.back());
            fetched_no_text.back().body.search_body.clear();
        }
        for (std::size_t run = 0; run < runs * 2; ++run) {
            check(lease->exec("UPDATE message SET raw = NULL, search_body = '', message_id = NULL"), "reset");
            const bool with_text = run % 2 == 0;
            // Both operands are vectors of the same type, so the choice yields a reference and the
            // span views one of them without a temporary.
            const std::span<const sync::FetchedBody> all(with_text ? fetched : fetched_no_text);
            const auto start = Clock::now();
            // The last group is cut to what remains, since subspan must not reach past the end.
            for (std::size_t i = 0; i < count; i += sync::kStoreGroupMessages)
                check(sync::store_bodies(*lease, account(), k_folder, all.subspan(i, std::min(sync::kStoreGroupMessages, count - i))),
                    "store");
            (with_text ? group_full : group_no_text).push_back(ms_since(start));
        }
    }

    // Converts a run's milliseconds to messages per second: 1500 messages in 1200 ms are 1250.
    const auto rate = [&](double ms) { return static_cast<double>(count) / (ms / 1000.0); };
    const double m = median(ours), fb = median(floor_batches), f1 = median(floor_one), p = median(parse);
    std::printf("prefetch_bodies (limit %u per call)      median %8.1f ms  %7.0f messages/s  %6.1f MB/s  (runs %.0f-%.0f ms)\n", k_limit, m,
        rate(m), bytes / 1e6 / (m / 1000.0), *std::ranges::min_element(ours), *std::ranges::max_element(ours));
    // The factor is our median over the floor's, so 1200 ms against 600 ms prints 2.00x, and lower
    // is better.
    std::printf("raw floor, UID FETCH of 10 per command  median %8.1f ms  %7.0f messages/s  (ours %.2fx)\n", fb, rate(fb), m / fb);
    const double cf = median(client_fetch);
    std::printf("fetch_body only, 10 per command         median %8.1f ms  %7.0f messages/s  (%.2fx the floor)\n", cf, rate(cf), cf / fb);
    std::printf("raw floor, one UID FETCH 1:*            median %8.1f ms  %7.0f messages/s\n", f1, rate(f1));
    std::printf("parse only (describe_raw_message)       median %8.1f ms  %7.0f messages/s\n", p, rate(p));
    // The gap between these two medians is what indexing the body text costs when rows are stored
    // singly. The next pair gives the same comparison for grouped writes.
    const double sf = median(store_full), sn = median(store_no_text);
    std::printf("store only, with body search text       median %8.1f ms  %7.0f messages/s\n", sf, rate(sf));
    std::printf("store only, body search text left empty median %8.1f ms  %7.0f messages/s\n", sn, rate(sn));
    const double gf = median(group_full), gn = median(group_no_text);
    std::printf("store_bodies in groups of %zu, with text  median %8.1f ms  %7.0f messages/s\n", sync::kStoreGroupMessages, gf, rate(gf));
    std::printf("store_bodies in groups, text left empty  median %8.1f ms  %7.0f messages/s\n", gn, rate(gn));
    // Printed for the reader to compare. A lower rate does not change the exit status.
    std::printf("target: at least 1300 messages/s\n");
    std::filesystem::remove_all(dir);
    return 0;
}
