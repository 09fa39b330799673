// Fills a cache with 100,000 messages of one account and prints the median time of the hot
// cache operations. Usage: cache_bench [directory] (default: a new directory under /tmp, removed
// afterwards). QM_BENCH_CLEARS sets how many times the account is refilled and cleared (3),
// QM_BENCH_SEARCH_RUNS how many times each search runs (3).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "db/queries.hpp"
#include "db/search.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* k_account = "bench@example.org";
// Only the printed figures use this count; fill() works from k_folders. The two have to agree:
// 60,000 + 25,000 + 10,000 + 4,000 + 500 + 500 = 100,000.
constexpr int k_messages = 100'000;
// The INBOX count also bounds the uids that main() draws for cached_raw and set_unread_flag, so
// those ranges have to follow a change here.
const std::vector<std::pair<std::string, int>> k_folders = {
    {"INBOX", 60'000}, {"Archive", 25'000}, {"Sent", 10'000}, {"Lists/dev", 4'000}, {"Drafts", 500}, {"Trash", 500}};

// Blocks the calling thread until the coroutine has finished, so a timing around it includes the
// cost of starting the work and waiting for it.
template <class T>
T run(async::Awaitable<T> work)
{
    return async::block_on(std::move(work));
}

// Ends the program with status 1 on an error, so nothing is timed on a half-built cache. std::exit
// skips the rest of main(), so the directory stays on disk after a failure.
template <class T>
void check(const Result<T>& result, const char* what)
{
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().text().c_str());
        std::exit(1);
    }
}

// Makes filler text from a small fixed vocabulary. It draws from the caller's generator, which has
// to outlive it, so the text depends on every draw the caller makes in between.
class Text {
public:
    explicit Text(std::mt19937& random)
        : m_random(random)
    {
        const char* words[] = {"meeting", "the", "report", "quarterly", "of", "and", "please", "review", "attached",
            "budget", "thanks", "regards", "project", "deadline", "update", "a", "to", "in", "for", "schedule",
            "invoice", "customer", "release", "notes", "server", "build", "friday", "monday", "question", "answer"};
        for (auto w : words)
            m_words.emplace_back(w);
    }
    // Gives exactly `length` bytes. Words are added until the text is long enough and the surplus
    // is cut, so the last word may be a fragment. The longest word with its separator takes 10
    // bytes, which the 16 spare bytes cover. About one separator in twelve is a line break.
    std::string words(std::size_t length)
    {
        std::string out;
        out.reserve(length + 16);
        while (out.size() < length) {
            out += m_words[m_random() % m_words.size()];
            out += m_random() % 12 == 0 ? '\n' : ' ';
        }
        out.resize(length);
        return out;
    }
    // Both ends are included, and low must not exceed high: between(20, 80) picks one of 61
    // values.
    std::size_t between(std::size_t low, std::size_t high) { return low + m_random() % (high - low + 1); }

private:
    std::mt19937& m_random;
    std::vector<std::string> m_words;
};

// Inserts the folders, mailboxes and messages of one account, with each folder's message count
// divided by count_scale. The generator starts from the same seed on every call, so refilling an
// account after a clear writes the same messages again and the clear timings stay comparable.
void fill(db::Pool& pool, const std::string& account, int count_scale)
{
    std::mt19937 random(42);
    Text text(random);
    auto lease = pool.acquire();
    check(lease, "acquire");
    auto& db = **lease;
    check(db.exec("BEGIN"), "begin");
    // Runs on through both folder loops: 0 to 5 for the filled folders, 6 to 19 for the empty
    // ones. That makes the 20 folders named in the folders_with_unread figure.
    int sort = 0;
    for (const auto& [folder, count] : k_folders) {
        auto f = db.prepare("INSERT INTO folder VALUES (?, ?, ?, NULL, 0, ?)");
        check(f, "prepare");
        check(f->execute(account, folder, folder, sort++), "folder");
        auto m = db.prepare("INSERT INTO mailbox VALUES (?, ?, 1)");
        check(m, "prepare");
        check(m->execute(account, folder), "mailbox");
    }
    for (int i = 0; i < 14; ++i) { // folders the server lists but nobody opened yet
        auto f = db.prepare("INSERT INTO folder VALUES (?, ?, ?, NULL, 1, ?)");
        check(f, "prepare");
        auto name = "Projects/p" + std::to_string(i);
        check(f->execute(account, name, name, sort++), "folder");
    }
    int inserted = 0;
    for (const auto& [folder, full] : k_folders) {
        // With a scale of 100, INBOX gets 600 messages and Drafts 5, 1,000 in all.
        int count = full / count_scale;
        // Uids run from 1 without gaps in each folder, so main() can draw a random uid and know
        // that the message exists.
        for (int uid = 1; uid <= count; ++uid) {
            auto insert = db.prepare(
                "INSERT INTO message (account, mailbox, uid, from_name, from_address, to_display, subject, date, "
                "size, unread, message_id, search_head, search_body, raw) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            check(insert, "prepare");
            auto subject = text.words(text.between(20, 80));
            auto body = text.words(text.between(2'000, 20'000));
            std::optional<db::Bytes> raw;
            // Only even uids get raw bytes. The cached_raw measurement relies on this and asks for
            // even uids alone.
            if (uid % 2 == 0) {
                auto raw_text = text.words(text.between(8'000, 46'000));
                raw = db::Bytes(raw_text.begin(), raw_text.end());
            }
            auto size = static_cast<std::int64_t>(raw ? raw->size() : body.size() + 2'000);
            // Dates lie one minute apart by uid, so INBOX spans 3,600,000 seconds, and messages
            // with the same uid in different folders share a date. About one message in ten is
            // unread. The argument list holds a single random draw, so the order in which
            // arguments are evaluated cannot change the data.
            check(insert->execute(account, folder, static_cast<std::uint32_t>(uid), std::string("Sender Name"),
                      std::string("sender") + std::to_string(uid % 500) + "@example.com", std::string("Recipient"),
                      subject, std::int64_t {1'600'000'000} + uid * 60, size, random() % 10 == 0,
                      std::to_string(uid) + "." + folder + "@example.com", "sender name " + subject, body, raw),
                "insert");
            // Commits in batches of 1,000, which keeps each transaction small without paying for a
            // commit per row. A new transaction is opened at once, so the COMMIT after the loop
            // has one to close even when the last batch was full.
            if (++inserted % 1000 == 0) {
                check(db.exec("COMMIT; BEGIN"), "commit");
            }
        }
    }
    check(db.exec("COMMIT"), "commit");
}

// Takes the upper of the two middle values for an even count: index 50 of 100 samples, index 10 of
// 20. There must be at least one sample.
double median_ms(std::vector<double> samples)
{
    std::ranges::sort(samples);
    return samples[samples.size() / 2];
}

// Calls body with the run's index, 0 to runs - 1, and returns the median wall time in
// milliseconds. Whatever body does is timed, including its error check, so setup belongs outside
// it.
template <class F>
double measure(int runs, F&& body)
{
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        body(i);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median_ms(samples);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path dir = argc > 1 ? argv[1]
                                         : std::filesystem::temp_directory_path()
            / ("qm-cache-bench-" + std::to_string(std::random_device {}()));
    std::filesystem::create_directories(dir);
    auto path = dir / "cache.sqlite";
    // A directory given by the user may hold the cache of an earlier run. The write-ahead log and
    // shared-memory files go with the database, since SQLite would otherwise find a log that
    // belongs to another file.
    for (auto suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);

    auto pool = db::open_cache_pool(path);
    check(pool, "open");

    auto started = Clock::now();
    fill(*pool, k_account, 1);
    fill(*pool, "other@example.org", 100);
    std::printf("filled %d messages (+%d of another account) in %.1f s; file %.0f MiB\n", k_messages,
        k_messages / 100, std::chrono::duration<double>(Clock::now() - started).count(),
        static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));

    {
        auto lease = pool->acquire();
        check(lease, "acquire");
        // Sums the page sizes that SQLite's dbstat table reports for the matching names. That
        // table exists only in SQLite builds that enable it; where the query fails, the size is
        // printed as 0.0 and the benchmark goes on.
        auto size = [&](const char* where) {
            auto statement = (*lease)->prepare(std::string("SELECT sum(pgsize) FROM dbstat WHERE ") + where);
            auto bytes = statement ? statement->query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); })
                                   : Result<std::optional<std::int64_t>>(std::nullopt);
            return bytes && *bytes ? static_cast<double>(**bytes) / (1 << 20) : 0.0;
        };
        // An underscore matches any character in LIKE, so it is escaped to match literally.
        std::printf("search index %.1f MiB, date index %.1f MiB\n", size("name LIKE 'message\\_search%' ESCAPE '\\'"),
            size("name = 'message_date'"));
    }

    // A generator apart from the one in fill(), with its own fixed seed, so each run of the
    // program asks for the same uids.
    std::mt19937 random(7);
    auto result = [](auto r, const char* what) { check(r, what); };

    double list = measure(100, [&](int) { result(run(db::list_messages(*pool, k_account, "INBOX", 500)), "list"); });
    double folders = measure(100, [&](int) { result(run(db::folders_with_unread(*pool, k_account)), "folders"); });
    double range = measure(200, [&](int) { result(run(db::folder_uid_range(*pool, k_account, "INBOX")), "range"); });
    double raw = measure(200, [&](int) {
        // Gives an even uid from 2 to 60,000, the INBOX messages stored with raw bytes. A missing
        // message or empty raw column therefore means the lookup failed, and the program stops.
        auto uid = static_cast<std::uint32_t>(2 * (1 + random() % 30'000));
        auto got = run(db::cached_raw(*pool, k_account, "INBOX", uid));
        check(got, "raw");
        if (!*got || !(*got)->raw)
            std::exit(1);
    });
    // Sets and clears the flag in turn on random INBOX messages.
    double flag = measure(200, [&](int i) {
        auto uid = static_cast<std::uint32_t>(1 + random() % 60'000);
        result(run(db::set_unread_flag(*pool, k_account, "INBOX", uid, i % 2 == 0)), "flag");
    });

    std::printf("list_messages (500 of 60,000)  median %8.3f ms\n", list);
    std::printf("folders_with_unread (20)       median %8.3f ms\n", folders);
    std::printf("folder_uid_range               median %8.3f ms\n", range);
    std::printf("cached_raw                     median %8.3f ms\n", raw);
    std::printf("set_unread_flag                median %8.3f ms\n", flag);
    std::fflush(stdout);

    {
        // Words of one rare and one less common kind, and a few rare words whose pieces the other
        // messages hold, in messages of a third account dated across the whole range; removed
        // again before the clearing below.
        const std::string extra = "search@example.org";
        auto lease = pool->acquire();
        check(lease, "acquire");
        auto& db = **lease;
        check(db.exec("BEGIN"), "begin");
        auto m = db.prepare("INSERT INTO mailbox VALUES (?, 'INBOX', 1)");
        check(m, "prepare");
        check(m->execute(extra), "mailbox");
        const char* rare[] = {"reporter", "eporterly", "hedulease", "notestome", "attachedu na\u00efve"};
        for (std::uint32_t uid = 1; uid <= 3'000; ++uid) {
            auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, subject, date, size, unread, "
                                     "search_head, search_body) VALUES (?, 'INBOX', ?, 'note', ?, 100, 0, 'note', ?)");
            check(insert, "prepare");
            // 50 of the 3,000 messages hold "zephyr", those whose uid is a multiple of 60.
            std::string body = uid % 60 == 0 ? "the zephyr notes" : "the marmalade notes";
            // Picks 30 messages, uids 7, 107 and so on to 2907, six for each rare word: uid 307
            // gives 307 / 100 % 5 = 3, "notestome". These uids are odd, so none of them replaces a
            // "zephyr" message.
            if (uid % 100 == 7)
                body = std::string("the ") + rare[uid / 100 % 5] + " notes";
            check(insert->execute(extra, uid, std::int64_t {1'600'000'000} + static_cast<std::int64_t>(random() % 3'600'000), body),
                "insert");
        }
        check(db.exec("COMMIT"), "commit");
    }

    // Twenty queries of each kind; every answer is compared with the LIKE scan, outside the timings.
    // Each query's time is the median of QM_BENCH_SEARCH_RUNS runs (3).
    using Words = std::vector<std::string>;
    // "zebra" is in no message and times an empty answer. "%", "_" and "\" have a meaning of their
    // own in LIKE patterns, so they also show whether both searches take them literally.
    const std::pair<const char*, std::vector<Words>> kinds[] = {
        {"typical words",
            {{"quarterly"}, {"budget"}, {"friday"}, {"meeting"}, {"report"}, {"please", "review"}, {"budget", "friday"},
                {"the"}, {"of"}, {"a"}, {"marmalade"}, {"notes"}, {"server", "build"}, {"customer", "invoice"},
                {"deadline"}, {"schedule", "monday"}, {"zephyr"}, {"zebra"}, {"regards", "thanks"}, {"of", "budget"}}},
        // Absent, or in a few of the third account's messages.
        {"rare 1-2 letter words",
            {{"zq"}, {"qz"}, {"x"}, {"xj"}, {"jq"}, {"kx"}, {"\u00e9"}, {"\u00df"}, {"\u0436"}, {"\u00bd"}, {"%"}, {"_"},
                {"\\"}, {"#"}, {"z"}, {"ze"}, {"hy"}, {"yr"}, {"ph"}, {"\u00ef"}}},
        // Chains of the vocabulary's three-letter pieces, so nearly every message holds each piece of
        // them; absent, or in a few of the third account's messages.
        {"rare, trigrams common",
            {{"reporter"}, {"achedul"}, {"answerverl"}, {"attachedu"}, {"dgetinv"}, {"dulease"}, {"eadlinv"},
                {"eduleadlin"}, {"eporterly"}, {"eportesti"}, {"estomeet"}, {"fortesti"}, {"fridatta"}, {"handattac"},
                {"heduleadli"}, {"hedulease"}, {"idattache"}, {"leadlinv"}, {"notestome"}, {"pdatestio"}}},
    };
    const int search_runs = std::getenv("QM_BENCH_SEARCH_RUNS") ? std::atoi(std::getenv("QM_BENCH_SEARCH_RUNS")) : 3;
    bool all_equal = true;
    std::printf("search_messages (20 queries of each kind, each the median of %d runs)\n", search_runs);
    for (const auto& [kind, queries] : kinds) {
        std::vector<double> times;
        std::size_t found = 0;
        std::string slowest;
        for (const auto& words : queries) {
            // Each run overwrites this, so the comparison below sees the rows of the last run.
            std::vector<db::MessageSummary> got;
            double took = measure(search_runs, [&](int) {
                auto rows = run(db::search_messages(*pool, words));
                check(rows, "search");
                got = std::move(*rows);
            });
            auto lease = pool->acquire();
            check(lease, "acquire");
            auto scanned = db::search_messages_by_scan(**lease, words);
            check(scanned, "scan");
            // Rows have to match in order as well as in content, so a mismatch can be reported
            // with equal row counts. The remaining queries still run; the exit status carries the
            // failure.
            if (got != *scanned) {
                std::printf("  MISMATCH with the scan: %s (%zu rows, the scan %zu)\n", words.front().c_str(), got.size(),
                    scanned->size());
                all_equal = false;
            }
            // Has to come before took is added to times, or took could never exceed the maximum.
            // The empty test comes first because max_element has nothing to point at for the first
            // query.
            if (times.empty() || took > *std::ranges::max_element(times))
                slowest = words.front();
            times.push_back(took);
            found += got.size();
        }
        auto [low, high] = std::ranges::minmax(times);
        std::printf("  %-22s median %8.3f ms, range %8.3f - %8.3f ms (slowest \"%s\"); %zu rows\n", kind,
            median_ms(times), low, high, slowest.c_str(), found);
    }
    std::printf("  every answer %s the scan\n", all_equal ? "equal to" : "NOT equal to");
    std::fflush(stdout);
    {
        auto lease = pool->acquire();
        check(lease, "acquire");
        check((*lease)->exec("DELETE FROM mailbox WHERE account = 'search@example.org'"), "remove");
    }

    const int clears = std::getenv("QM_BENCH_CLEARS") ? std::atoi(std::getenv("QM_BENCH_CLEARS")) : 3;
    std::vector<double> samples;
    // The first pass clears the account filled at the start. Later passes fill it again before the
    // clock starts, so only the clearing is timed.
    for (int i = 0; i < clears; ++i) {
        if (i > 0)
            fill(*pool, k_account, 1);
        auto start = Clock::now();
        result(run(db::clear_account_cache(*pool, k_account)), "clear");
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // With QM_BENCH_CLEARS=0 there are no samples to take a median of, and the figure is left out.
    if (clears > 0) {
        std::printf("clear_account_cache (100,000)  median %8.3f ms (runs:", median_ms(samples));
        for (double sample : samples)
            std::printf(" %.0f", sample);
        std::printf(" ms; later runs refill pages the earlier clear freed)\n");
    }

    // Only the directory made by this run is removed; one named on the command line is kept with
    // its cache.
    if (argc <= 1)
        std::filesystem::remove_all(dir);
    // A search that differs from the scan fails the whole run, so a script can use the benchmark
    // as a correctness check.
    return all_equal ? 0 : 1;
}
