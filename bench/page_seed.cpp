// Seeds the page bench: INBOX and Archive of the fixture's user with QM_BENCH_MESSAGES (500)
// messages each (Archive: QM_BENCH_ARCHIVE_MESSAGES when set), and the program's cache (under
// XDG_CACHE_HOME) with every header and body, as an installation that has been in use has them.
// In every fifth message of each folder the subject holds "zephyr", and INBOX's newest message is
// a 50 KB HTML newsletter. QM_SEED_MIGRATIONS=n makes the cache as a release with only the first
// n migration scripts left it.
//
//   run by bench/page_bench.mjs (make page-bench) and bench/start_bench (make start-bench), under
//   with-keyring and dovecot-fixture
#include <cstdio>
#include <filesystem>

#include "bench/dovecot_bench.hpp"
#include "bench/mail_corpus.hpp"
#include "core/paths.hpp"
#include "db/cache.hpp"
#include "db/migrations.hpp"
#include "imap/commands.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/prefetch.hpp"

using namespace qm;
using namespace qm::bench;

namespace {

constexpr std::uint32_t k_batch = 300;

std::string with_marker(std::string message)
{
    const auto at = message.find("\r\nSubject: ");
    if (at != std::string::npos)
        message.insert(at + 11, "zephyr ");
    return message;
}

// About 50 KB of table-laid HTML, dated after the corpus so that it is the folder's first row.
std::string newsletter()
{
    std::string html = "<html><head><style>td { padding: 4px } .h { font-weight: bold }</style></head><body><table width=\"600\">";
    for (int i = 0; html.size() < 50 * 1024; ++i)
        html += "<tr><td class=\"h\" style=\"color:#333;font-family:Arial\">Story " + std::to_string(i + 1)
            + "</td><td style=\"color:#555\">The quarterly report of the project is attached for review; please send "
              "the schedule update before Friday. <a href=\"https://example.com/story/"
            + std::to_string(i + 1) + "\">Read more</a></td></tr>\r\n";
    html += "</table></body></html>";
    return "From: Weekly News <news@example.com>\r\nTo: Me <me@example.org>\r\nSubject: Weekly newsletter\r\n"
           "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <newsletter@example.com>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n"
        + html + "\r\n";
}

async::Awaitable<Result<void>> cache_folder(imap::Session& session, db::Pool pool, std::string folder, std::size_t count)
{
    QM_CO_TRY_VOID(co_await sync::sync_mailbox(session, pool, account(), folder));
    QM_CO_TRY(auto headers, co_await imap::fetch_headers(session, folder, "1:*", true));
    QM_CO_TRY_VOID(co_await sync::insert_summaries(pool, account(), folder, std::move(headers)));
    QM_CO_TRY_VOID(co_await imap::select_folder(session, folder));
    for (std::size_t done = 0; done < count; done += k_batch)
        QM_CO_TRY_VOID(co_await sync::prefetch_bodies(session, pool, account(), folder, k_batch));
    co_return Result<void> {};
}

void remove_cache(const std::filesystem::path& path)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);
}

// The rows of this build's cache at `current` in a cache at `path` made by the first `scripts`
// migration scripts, as an earlier release left it: its index kept in step by its own triggers as
// the rows arrive, each row with the rowid it has in `current`. The sync code writes this build's
// schema, so the rows are cached first and carried over afterwards.
void write_as_earlier_release(const std::filesystem::path& current, const std::filesystem::path& path, std::size_t scripts)
{
    remove_cache(path);
    auto pool = check(db::Pool::open(path), "cache");
    auto lease = check(pool.acquire(), "cache");
    check(db::run_migrations(*lease, db::builtin_migrations().first(scripts)), "migrations");
    // This build's own bookkeeping, which no earlier release had.
    check(lease->exec("DROP TABLE index_fill; DROP TABLE deferred_schema_work"), "cache");
    auto attach = check(lease->prepare("ATTACH DATABASE ? AS seeded"), "cache");
    check(attach.execute(current.string()), "cache");
    check(lease->exec("BEGIN IMMEDIATE"), "cache");
    // The tables the rows live in, parents first; the earlier release's triggers fill the others.
    for (const std::string table : {"mailbox", "folder", "message"}) {
        auto info = check(lease->prepare("SELECT name FROM pragma_table_info(?)"), "cache");
        auto names = check(info.query<std::string>([](const db::Row& row) { return row.get<std::string>(0); }, table), "cache");
        std::string columns = "rowid";
        for (const auto& name : names)
            columns += ", \"" + name + "\"";
        check(lease->exec("INSERT INTO main." + table + " (" + columns + ") SELECT " + columns + " FROM seeded." + table
                  + " ORDER BY rowid"),
            table.c_str());
    }
    check(lease->exec("COMMIT; DETACH DATABASE seeded"), "cache");
}

} // namespace

int main()
{
    const std::size_t count = setting("QM_BENCH_MESSAGES", 500);
    const std::size_t archived = setting("QM_BENCH_ARCHIVE_MESSAGES", count);
    const MailCorpus inbox_corpus(42), archive_corpus(43);
    doveadm("mailbox create -u " + quoted(account()) + " Archive");
    seed_folder("INBOX", count, [&](std::size_t i) {
        if (i + 1 == count)
            return newsletter();
        auto message = inbox_corpus.message(i);
        return i % 5 == 0 ? with_marker(std::move(message)) : message;
    });
    seed_folder("Archive", archived, [&](std::size_t i) {
        auto message = archive_corpus.message(i);
        return i % 5 == 0 ? with_marker(std::move(message)) : message;
    });

    const auto cache_dir = check(app_cache_dir(), "cache directory");
    std::filesystem::create_directories(cache_dir);
    const char* earlier = std::getenv("QM_SEED_MIGRATIONS");
    const auto path = cache_dir / "cache.sqlite";
    const auto seeding = earlier ? cache_dir / "seeding.sqlite" : path;
    {
        auto pool = check(db::open_cache_blocking(seeding, {account()}), "cache");
        auto session = check(async::block_on(open_session()), "session");
        check(async::block_on(cache_folder(*session, pool, "INBOX", count)), "INBOX");
        check(async::block_on(cache_folder(*session, pool, "Archive", archived)), "Archive");
        (void)async::block_on(imap::logout(*session));
    }
    if (earlier) {
        write_as_earlier_release(seeding, path, std::stoul(earlier));
        remove_cache(seeding);
    }
    std::printf("seeded INBOX with %zu messages and Archive with %zu, headers and bodies cached in %s\n", count,
        archived, cache_dir.string().c_str());
    return 0;
}
