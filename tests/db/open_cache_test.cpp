/*
 * Drives open_cache against real files in temporary directories and checks which rows survive,
 * what is printed and which error comes back. Most tests prepare a file, call the blocking open
 * helper, then look at the result through SQL on a leased connection. A pool that only prepares
 * the file lives in an inner block, so it is closed before the same file is opened again or
 * overwritten. The recovery tests capture stderr around the opening call alone, because the
 * printed line is part of the behaviour they check.
 */
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "cache_fixture.hpp"
#include "core/async/runtime.hpp"
#include "db/search.hpp"

namespace qm::db {
namespace {

using testing::database_at;
using testing::exec;
using testing::scalar;

// Every known script applied.
// A function: the scripts' table is initialised at run time, maybe after this file's constants.
std::int64_t latest() { return builtin_migrations().back().version; }
// A newly created cache records one schema_migrations row per script, so the recovery tests
// compare that table's row count with this number.
const auto script_count = static_cast<std::int64_t>(builtin_migrations().size());

Result<Pool> open(const std::filesystem::path& path, std::vector<std::string> emails)
{
    // The path and the addresses are parameters of the lambda, not captures. A coroutine keeps its
    // parameters in its own frame, while captures stay in the closure object and would dangle if
    // the coroutine outlived it.
    auto opened = async::block_on([](std::filesystem::path p, std::vector<std::string> e)
                                      -> async::Awaitable<std::optional<Result<Pool>>> {
        co_return co_await open_cache(std::move(p), std::move(e));
    }(path, std::move(emails)));
    return std::move(*opened);
}

// Replaces the whole file, since an output stream truncates by default. The stream is a temporary,
// so the bytes are flushed and the file closed when the statement ends. Binary mode writes the
// bytes unchanged.
void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Rows of every table for each account, '' included.
std::vector<std::string> owners(Pool& pool)
{
    auto lease = pool.acquire();
    EXPECT_TRUE(lease);
    // UNION drops duplicates, so an account shows up once however many rows it has in the three
    // tables, and a row left in just one of them is enough to list it.
    auto statement = (*lease)->prepare("SELECT account FROM folder UNION SELECT account FROM mailbox "
                                       "UNION SELECT account FROM message ORDER BY 1");
    EXPECT_TRUE(statement);
    auto rows = statement->query<std::string>([](const Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string> {};
}

// Gives an account one mailbox, one folder and messages with UIDs 1 to `messages`. The mailbox
// goes in first because message rows refer to it by foreign key. A failed ASSERT leaves only this
// helper; the calling test goes on.
void add_account_rows(Pool& pool, const std::string& account, int messages = 1)
{
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    for (auto sql : {"INSERT INTO mailbox VALUES (?, 'INBOX', 1)", "INSERT INTO folder VALUES (?, 'INBOX', 'Inbox', 'inbox', 0, 0)"}) {
        auto insert = (*lease)->prepare(sql);
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->execute(account)) << sql;
    }
    for (int uid = 1; uid <= messages; ++uid) {
        // Each message is unread and has the word "text" in its body: the pruning test counts on
        // both, for the unread counts and for the search.
        auto insert = (*lease)->prepare("INSERT INTO message (account, mailbox, uid, size, unread, search_body) "
                                        "VALUES (?, 'INBOX', ?, 1, 1, ?)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->execute(account, uid, "text of " + account));
    }
}

// A single-account cache of version 3 with one downloaded message, just before the upgrade.
void single_account_cache(const std::filesystem::path& path)
{
    // Rows of version 3 have no account column: mailbox takes two values here, but three in
    // add_account_rows.
    exec(*database_at(path, 3),
        "INSERT INTO mailbox VALUES ('INBOX', 9);"
        "INSERT INTO folder VALUES ('INBOX', 'Inbox', 'inbox', 0, 0);"
        "INSERT INTO message (mailbox, uid, size, unread, raw, search_head, search_body, message_id) "
        "VALUES ('INBOX', 4, 10, 1, x'6869', 'head', 'body', 'id@x');");
}

TEST(OpenCache, HandsCarriedOverRowsToTheFirstAccount)
{
    testing::TempDir dir;
    auto path = dir.path() / "new" / "dir" / "cache.sqlite";
    // The old file is written before open_cache runs, so the test has to make the directories
    // itself.
    std::filesystem::create_directories(path.parent_path());
    single_account_cache(path);

    auto pool = open(path, {"first@x.org", "second@x.org"});
    ASSERT_TRUE(pool) << pool.error().text();
    // A single owner means that no row stayed under '' and none went to the second address.
    EXPECT_EQ(owners(*pool), std::vector<std::string> {"first@x.org"});
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // All conditions are on one row, so the count is 1 only if the message kept its UID, bytes,
    // flag, body and message id together.
    EXPECT_EQ(scalar<std::int64_t>(**lease, "SELECT COUNT(*) FROM message WHERE account = 'first@x.org' AND uid = 4 "
                                            "AND raw = x'6869' AND unread = 1 AND search_body = 'body' "
                                            "AND message_id = 'id@x'"),
        1);
}

TEST(OpenCache, CreatesMissingDirectories)
{
    testing::TempDir dir;
    auto path = dir.path() / "a" / "b" / "cache.sqlite";
    // Neither "a" nor "b" exists yet, and an empty account list is accepted.
    auto pool = open(path, {});
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenCache, PrunesAccountsNoLongerConfiguredWhateverTheirCharacters)
{
    // Quotes, a backslash, non-ASCII letters and control characters would show an address altered
    // on its way into the deleting SQL. The \x01 escape ends at the @, which is no hex digit.
    const std::vector<std::string> configured = {"quo\"te@x.org", "back\\slash@x.org", "jörg@exämple.de", "tab\t@x.org", "ctl\x01@x.org"};
    // The first three differ from a configured address only by a trailing space, a doubled
    // backslash or missing accents. A comparison that trims, unescapes or folds letters would keep
    // their rows.
    const std::vector<std::string> removed = {"quo\"te@x.org ", "back\\\\slash@x.org", "jorg@example.de", "gone@x.org"};

    testing::TempDir dir;
    auto path = dir.path() / "cache.sqlite";
    {
        // The new cache is opened without accounts only to get its tables; the rows of all nine
        // accounts are added afterwards, so nothing is pruned until the second opening.
        auto pool = open(path, {});
        ASSERT_TRUE(pool) << pool.error().text();
        for (const auto& account : configured)
            add_account_rows(*pool, account);
        // The last one holds most of the cache, so its messages go in bulk.
        for (const auto& account : removed)
            add_account_rows(*pool, account, account == removed.back() ? 40 : 1);
    }
    auto pool = open(path, configured);
    ASSERT_TRUE(pool) << pool.error().text();
    auto expected = configured;
    // owners() returns its list in order, so the expected one must be sorted too.
    std::ranges::sort(expected);
    EXPECT_EQ(owners(*pool), expected);
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // Every kept account has one mailbox with one unread message, which makes five rows with a
    // count of 1.
    EXPECT_EQ(scalar<std::int64_t>(**lease, "SELECT count(*) FROM mailbox_unread WHERE unread = 1"),
        static_cast<std::int64_t>(configured.size()));
    // A command to the full-text index, written as an insert into the column named like the table:
    // it checks the index and adds no row.
    exec(**lease, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
    // All 48 inserted messages contain "text" (5 kept, 3 removed singly, 40 in bulk), and only the
    // 5 kept ones may be found.
    auto found = search_messages(**lease, {"text"});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->size(), configured.size());
}

TEST(OpenCache, WithoutAccountsEveryRowGoes)
{
    testing::TempDir dir;
    auto path = dir.path() / "cache.sqlite";
    single_account_cache(path);
    {
        auto pool = open(path, {"a@x.org"});
        ASSERT_TRUE(pool);
    }
    {
        auto pool = open(path, {"a@x.org"});
        ASSERT_TRUE(pool);
        // A row under the empty account name has to go as well. The temporary lease lives until
        // the end of the statement, so it is given back before the pool closes.
        exec(**pool->acquire(), "INSERT INTO mailbox VALUES ('', 'Old', 1)");
    }
    auto pool = open(path, {});
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_TRUE(owners(*pool).empty());
    // The rows are gone, but the schema must still be at its last version.
    EXPECT_EQ(scalar<std::int64_t>(**pool->acquire(), "SELECT MAX(version) FROM schema_migrations"), latest());
}

TEST(OpenCache, RecreatesAnUnusableFileOnce)
{
    // The second member is the start of the expected error, and also selects below how the file is
    // made unusable.
    const std::pair<const char*, std::string> cases[] = {
        {"not a database", "cache: "},
        {"later version", "cache migration: "},
    };
    for (const auto& [name, prefix] : cases) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        auto path = dir.path() / "cache.sqlite";
        if (prefix == "cache: ") {
            // These bytes lack the header every SQLite file starts with, so the file is refused as
            // a database.
            write_file(path, std::string(8192, 'x'));
        } else {
            // This file is a valid database that records version 1000. Its mailbox belongs to a
            // configured account, so pruning would keep it: an empty owners() below can only mean
            // that the file was made anew.
            exec(*database_at(path, 4),
                "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                "VALUES (1000, 'later', 1, x'00', 0); INSERT INTO mailbox VALUES ('a@x.org', 'INBOX', 1);");
        }
        // A stale side file lies next to the database, and the recreated cache has to work in
        // spite of it.
        write_file(path.string() + "-shm", "junk");

        ::testing::internal::CaptureStderr();
        auto pool = open(path, {"a@x.org"});
        auto printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(pool) << pool.error().text();
        // The whole output is one line, "cache unusable (<error>), recreating <path>". Start, end
        // and a newline count of 1 together rule out a second attempt or other output.
        EXPECT_TRUE(printed.starts_with("cache unusable (" + prefix)) << printed;
        EXPECT_TRUE(printed.ends_with("), recreating " + path.string() + "\n")) << printed;
        EXPECT_EQ(std::ranges::count(printed, '\n'), 1);
        EXPECT_TRUE(owners(*pool).empty());
        EXPECT_EQ(scalar<std::int64_t>(**pool->acquire(), "SELECT COUNT(*) FROM schema_migrations"), script_count);
    }
}

// A cache file damaged while the program was not running: the start goes on with a new, empty
// cache. An emptied file simply is a new database.
TEST(OpenCache, RecreatesATruncatedZeroedOrOverwrittenFile)
{
    // `damage` maps the intact bytes to the damaged ones and is a plain function pointer, so the
    // lambdas below can't capture. `line` tells whether the recreation must be reported.
    struct Case {
        const char* name;
        std::string (*damage)(const std::string& bytes);
        bool line;
    };
    // SQLite's header takes 100 bytes, so a cut at 60 leaves it incomplete. A cut at 4096 keeps
    // the header but loses pages that it counts.
    const Case cases[] = {
        {"emptied", [](const std::string&) { return std::string(); }, false},
        {"cut inside the header", [](const std::string& b) { return b.substr(0, 60); }, true},
        {"cut after the first page", [](const std::string& b) { return b.substr(0, 4096); }, true},
        {"cut in half", [](const std::string& b) { return b.substr(0, b.size() / 2); }, true},
        {"zero-filled", [](const std::string& b) { return std::string(b.size(), '\0'); }, true},
        {"garbage", [](const std::string& b) {
             // The fixed seed gives the same garbage on every run, so a failure can be repeated.
             std::mt19937 random(7);
             std::string out(b.size(), '\0');
             for (auto& c : out)
                 c = static_cast<char>(random());
             return out;
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto path = dir.path() / "cache.sqlite";
        {
            auto pool = open(path, {"a@x.org"});
            ASSERT_TRUE(pool) << pool.error().text();
            add_account_rows(*pool, "a@x.org");
            // UID 1 is taken by add_account_rows, so these are 2 to 300: 299 bodies of 2000 bytes,
            // about 600 kB, which puts every cut well inside the data.
            exec(**pool->acquire(),
                "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO message (account, mailbox, uid, size, unread, raw) SELECT 'a@x.org', 'INBOX', i, 1, 1, randomblob(2000) FROM n");
        }
        // Closing the last connection moves the WAL into the main file and deletes it. If it were
        // still there, the bytes read below would be incomplete and SQLite could replay it over
        // the damage.
        ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        ASSERT_GT(bytes.size(), 100'000u);
        write_file(path, c.damage(bytes));

        ::testing::internal::CaptureStderr();
        auto pool = open(path, {"a@x.org"});
        auto printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(pool) << pool.error().text();
        if (c.line)
            EXPECT_TRUE(printed.starts_with("cache unusable (cache: ") && printed.ends_with("), recreating " + path.string() + "\n")
                && std::ranges::count(printed, '\n') == 1)
                << printed;
        else
            EXPECT_EQ(printed, "");
        // The rows belonged to the configured account, so any that survived the damage would be
        // listed here.
        EXPECT_TRUE(owners(*pool).empty());
        auto lease = pool->acquire();
        EXPECT_EQ(scalar<std::int64_t>(**lease, "SELECT COUNT(*) FROM schema_migrations"), script_count);
        // SQLite answers "ok" only when it finds no damaged page or index, so nothing of the old
        // file may be mixed into the new one.
        EXPECT_EQ(scalar<std::string>(**lease, "PRAGMA integrity_check"), "ok");
    }
}

TEST(OpenCache, GivesUpAfterTheSecondAttempt)
{
    testing::TempDir dir;
    // A non-empty directory where the file should be: it can be neither opened nor deleted.
    auto path = dir.path() / "cache.sqlite";
    // Creating "inside" makes cache.sqlite itself a directory.
    std::filesystem::create_directories(path / "inside");

    ::testing::internal::CaptureStderr();
    auto pool = open(path, {});
    auto printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pool);
    EXPECT_TRUE(pool.error().text().starts_with("cache: ")) << pool.error().text();
    // The first failure prints the recreation line; the second is returned as the error and prints
    // nothing.
    EXPECT_EQ(std::ranges::count(printed, '\n'), 1) << printed;
}

TEST(OpenCache, AParentThatCannotBeCreatedFailsWithoutALine)
{
    testing::TempDir dir;
    // A regular file takes the place of the parent directory, so no directory can be made there.
    write_file(dir.path() / "file", "");
    ::testing::internal::CaptureStderr();
    auto pool = open(dir.path() / "file" / "cache.sqlite", {});
    auto printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pool);
    // The kind and the missing "cache" prefix tell this error from a database one: there is
    // nothing to recreate, so nothing is printed.
    EXPECT_EQ(pool.error().kind(), AppError::Kind::Other);
    EXPECT_FALSE(pool.error().text().starts_with("cache")) << pool.error().text();
    EXPECT_TRUE(printed.empty()) << printed;
}

} // namespace
} // namespace qm::db
