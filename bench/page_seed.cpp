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

// The migration that made the queue of flag changes.
constexpr std::int64_t k_pending_changes_version = 10;

constexpr std::uint32_t k_batch = 300;

std::size_t setting(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value ? static_cast<std::size_t>(std::stoul(value)) : fallback;
}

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

// The cache before the first sync: this build's, or an earlier release's (its index kept in step
// by its own triggers as the rows arrive).
db::Pool seeded_cache(const std::filesystem::path& path)
{
    const char* scripts = std::getenv("QM_SEED_MIGRATIONS");
    if (!scripts)
        return check(db::open_cache_blocking(path, {account()}), "cache");
    auto pool = check(db::Pool::open(path), "cache");
    {
        auto lease = check(pool.acquire(), "cache");
        const auto count = std::stoul(scripts);
        check(db::run_migrations(*lease, db::builtin_migrations().first(count)), "migrations");
        // This build's own bookkeeping, which no earlier release had.
        check(lease->exec("DROP TABLE index_fill"), "cache");
        // The queue of flag changes, which this build's sync reads while it seeds; it goes again after.
        for (const auto& migration : db::builtin_migrations().subspan(count))
            if (migration.version == k_pending_changes_version)
                check(lease->exec(std::string(migration.sql)), "cache");
    }
    return pool;
}

void drop_later_tables(db::Pool& pool)
{
    if (!std::getenv("QM_SEED_MIGRATIONS") || std::stoul(std::getenv("QM_SEED_MIGRATIONS")) >= k_pending_changes_version)
        return;
    auto lease = check(pool.acquire(), "cache");
    check(lease->exec("DROP TRIGGER pending_change_mailbox_delete; DROP TABLE pending_change"), "cache");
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
    auto pool = seeded_cache(cache_dir / "cache.sqlite");
    auto session = check(async::block_on(open_session()), "session");
    check(async::block_on(cache_folder(*session, pool, "INBOX", count)), "INBOX");
    check(async::block_on(cache_folder(*session, pool, "Archive", archived)), "Archive");
    (void)async::block_on(imap::logout(*session));
    drop_later_tables(pool);
    std::printf("seeded INBOX with %zu messages and Archive with %zu, headers and bodies cached in %s\n", count,
        archived, cache_dir.string().c_str());
    return 0;
}
