/*
 * Checks how a cache file reaches the current schema and how the connection pool over it behaves.
 * The migration tests build a database at some older version, put rows or damage into it, then
 * open it through open_cache_pool, which runs the remaining scripts or refuses the file, and read
 * the outcome with plain SQL. The pool tests open a Pool directly, without migrations, and use
 * short timeouts and a temporary table as a marker to tell whether a connection was kept or
 * replaced.
 */
#include <algorithm>
#include <sqlite3.h>
#include <thread>
#include <gtest/gtest.h>

#include "cache_fixture.hpp"
#include "db/index_fill.hpp"
#include "db/queries.hpp"
#include "db/search.hpp"

namespace qm::db {
namespace {

using testing::connect;
using testing::database_at;
using testing::exec;
using testing::scalar;

// Opening a path with no file yet must run every built-in script and record each one. The test
// reads the records back and compares them with the scripts, then checks the settings of the file
// and of its connections.
TEST(Migrations, NewFileGetsEveryVersionWithItsDigest)
{
    testing::TempDir dir;
    auto path = dir.path() / "cache.sqlite";
    auto pool = open_cache_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();

    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    auto statement = (*lease)->prepare("SELECT version, description, success, checksum FROM schema_migrations ORDER BY version");
    ASSERT_TRUE(statement);
    // The row callback does the checking itself: it looks up the built-in script by the recorded
    // version, compares the columns with it and returns that script, so records ends up in version
    // order.
    auto records = statement->query<Migration>([](const Row& row) -> Result<Migration> {
        QM_TRY(auto version, row.get<std::int64_t>("version"));
        QM_TRY(auto description, row.get<std::string>("description"));
        QM_TRY(auto success, row.get<bool>("success"));
        QM_TRY(auto checksum, row.get<Bytes>("checksum"));
        auto found = std::ranges::find(builtin_migrations(), version, &Migration::version);
        EXPECT_NE(found, builtin_migrations().end()) << version;
        auto script = *found;
        EXPECT_EQ(description, script.description);
        EXPECT_TRUE(success);
        EXPECT_EQ(checksum.size(), 48u);
        // The digest is computed again from the script's text, so the stored value must belong to
        // exactly this SQL. A record that differs makes a later open fail, as
        // BadBookkeepingFailsAsAMigrationError shows.
        EXPECT_EQ(checksum, migration_digest(script.sql));
        return script;
    });
    ASSERT_TRUE(records);
    // The size has to match before the records are indexed below, hence an assertion that ends the
    // test.
    ASSERT_EQ(records->size(), builtin_migrations().size());
    EXPECT_EQ((*records)[0].description, "init");
    EXPECT_EQ((*records)[1].description, "folders search");
    EXPECT_EQ((*records)[2].description, "message id");
    EXPECT_EQ((*records)[3].description, "accounts");
    EXPECT_EQ((*records)[4].description, "search index");
    EXPECT_EQ((*records)[5].description, "search index columns");
    EXPECT_EQ((*records)[6].description, "message date index");
    EXPECT_EQ((*records)[7].description, "search pieces");
    EXPECT_EQ((*records)[8].description, "message read state index");
    EXPECT_EQ((*records)[9].description, "pending changes");
    // This names the newest script, so adding one to the end of the built-in list means changing
    // this line too.
    EXPECT_EQ(records->back().description, "search index fill");
    // Nothing to fill in a new cache.
    EXPECT_EQ(scalar<std::int64_t>(**lease, "SELECT COUNT(*) FROM index_fill"), 0);
    EXPECT_TRUE(builtin_migrations()[0].sql.starts_with("-- A local cache of the IMAP server. Safe to delete"));

    for (auto table : {"mailbox", "message", "folder"})
        EXPECT_EQ(scalar<std::int64_t>(**lease, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(scalar<std::int64_t>(**lease, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar<std::string>(**lease, "PRAGMA journal_mode"), "wal");
    // Set before WAL, or a new file never gets it.
    EXPECT_EQ(scalar<std::int64_t>(**lease, "PRAGMA auto_vacuum"), 2);
    // Foreign keys hold on every connection of the pool, not only the first.
    auto second = pool->acquire();
    ASSERT_TRUE(second);
    // The first lease is still held, so the pool had to hand out a different connection here.
    // SQLite keeps this setting per connection and not in the file.
    EXPECT_EQ(scalar<std::int64_t>(**second, "PRAGMA foreign_keys"), 1);
}

// Rows as a database of each older version holds them, and what version 4 must make of them.
struct OlderVersion {
    // The number of scripts run before the rows go in, so the SQL in rows must fit the schema of
    // that version.
    std::size_t version;
    std::string rows;
    std::int64_t messages_after;
    // Counts only folders under the empty account name, where rows from before accounts existed
    // end up.
    std::int64_t folders_after;
};

// Each case fills a database at an old version and then opens it with all the scripts. Rows from
// versions 2 and 3 must arrive with every value intact under the empty account name, while those
// from version 1 are gone.
TEST(Migrations, OlderDatabasesKeepOrLoseRowsAsEachScriptSays)
{
    const OlderVersion cases[] = {
        // Version 2 wipes every mailbox and message; folder starts empty.
        {1,
            "INSERT INTO mailbox VALUES ('INBOX', 5);"
            "INSERT INTO message (mailbox, uid, size, unread, raw) VALUES ('INBOX', 1, 10, 1, x'00ff');",
            0, 0},
        {2,
            "INSERT INTO mailbox VALUES ('INBOX', 5);"
            "INSERT INTO folder VALUES ('INBOX', 'Inbox', 'inbox', 0, 0);"
            "INSERT INTO message (mailbox, uid, size, unread, raw, search_head, search_body, to_display) "
            "VALUES ('INBOX', 1, 10, 1, x'00ff', 'head', 'body', 'to');",
            1, 1},
        {3,
            "INSERT INTO mailbox VALUES ('INBOX', 5);"
            "INSERT INTO folder VALUES ('INBOX', 'Inbox', 'inbox', 0, 0);"
            "INSERT INTO message (mailbox, uid, size, unread, raw, search_head, search_body, to_display, message_id) "
            "VALUES ('INBOX', 1, 10, 1, x'00ff', 'head', 'body', 'to', 'id@x');",
            1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("from version " + std::to_string(c.version));
        testing::TempDir dir;
        auto path = dir.path() / "cache.sqlite";
        // The connection is a temporary that ends with this statement, so it is gone before the
        // pool opens the same file.
        exec(*database_at(path, c.version), c.rows);

        auto pool = open_cache_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        auto& db = **lease;
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(builtin_migrations().size()));
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message"), c.messages_after);
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM folder WHERE account = ''"), c.folders_after);
        // A table that is rebuilt loses its indexes with the old table, so the index has to exist
        // and belong to the table now called message.
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = "
                                           "'message_message_id' AND tbl_name = 'message'"),
            1);
        // The version 1 case has no message left, and the checks below need one.
        if (c.messages_after == 0)
            continue;
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM mailbox WHERE account = '' AND name = 'INBOX' "
                                           "AND uid_validity = 5"),
            1);
        // One count covers all the columns: it is 1 only if a single row matches every condition.
        // The raw value begins with a zero byte, so a copy that treated it as text would show.
        // Version 2 had no message_id column, so its row must have NULL there, while version 3
        // keeps id@x.
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message WHERE account = '' AND mailbox = 'INBOX' "
                                           "AND uid = 1 AND size = 10 AND unread = 1 AND raw = x'00ff' AND "
                                           "search_head = 'head' AND search_body = 'body' AND to_display = 'to' AND "
                                           + std::string(c.version == 3 ? "message_id = 'id@x'" : "message_id IS NULL")),
            1);
        // The carried-over unread count is there for the folder list.
        auto folders = folders_with_unread(db, "");
        ASSERT_TRUE(folders) << folders.error().text();
        ASSERT_EQ(folders->size(), 1u);
        EXPECT_EQ((*folders)[0].unread, 1u);
        // The new message refers to the new mailbox.
        exec(db, "DELETE FROM mailbox");
        // The message was still counted above, so reaching 0 shows that deleting the mailbox takes
        // its messages along.
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message"), 0);
    }
}

// Versions 6 and 8 replace the search index: the rows already cached are left to the background
// fill, found by the scan meanwhile and through the current index once it is filled, short words
// and words at the end of a text too. A cache that built the current index already keeps it.
TEST(Migrations, TheNewSearchIndexHoldsTheRowsAlreadyCached)
{
    // The starting points lie on either side of the replacements: 5 comes before both, 7 between
    // them, and 9 after both but before the fill's own script.
    for (std::size_t version : {5u, 7u, 9u}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        testing::TempDir dir;
        auto path = dir.path() / "cache.sqlite";
        exec(*database_at(path, version),
            "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
            "INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, search_body) VALUES "
            "('a', 'INBOX', 1, 1, 0, 1, 'quarterly report', 'see attached'), "
            "('a', 'INBOX', 2, 1, 0, 2, 'lunch', 'quarter past one');");
        auto pool = open_cache_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        auto& db = **lease;
        // An underscore in LIKE matches any character, so it is escaped to require the literal
        // name search_pieces.
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'message_search' AND "
                                           "sql LIKE '%search\\_pieces%detail = none%' ESCAPE '\\'"),
            1);
        // At version 9 the current index already exists and takes in the two rows as they are
        // inserted, so no fill is pending. From 5 and 7 one index_fill row records the work left.
        const bool rebuilt_before = version == 9;
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM index_fill"), rebuilt_before ? 0 : 1);
        // Called before and after the fill, because results must not depend on how far the index
        // has got. An ASSERT in here leaves only the lambda, and the test goes on.
        auto found_everywhere = [&](const char* stage) {
            SCOPED_TRACE(stage);
            // Both rows hold quarter, one inside quarterly and one as a word. The other two are
            // endings: ne occurs only in one, the last word of the second row, and ched only in
            // attached, the last word of the first.
            for (const auto& [word, found] : {std::pair<std::string, std::size_t> {"quarter", 2}, {"ne", 1}, {"ched", 1}}) {
                auto rows = search_messages(db, {word});
                ASSERT_TRUE(rows) << rows.error().text();
                EXPECT_EQ(rows->size(), found) << word;
                // The explicit plans must agree with the one the search picks by itself.
                for (auto plan : {SearchPlan::Candidates, SearchPlan::DateOrder})
                    EXPECT_EQ(search_messages(db, {word}, plan)->size(), found) << word;
            }
        };
        found_everywhere("before the fill");
        auto filled = fill_indexes(db);
        ASSERT_TRUE(filled) << filled.error().text();
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM index_fill"), 0);
        // This asks the index directly, not through search_messages, so a scan cannot supply the
        // hit. Only lunch in the second row starts with lun.
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'lun*'"), 1);
        found_everywhere("after the fill");
        testing::expect_search_index_holds_the_rows(db);
    }
}

// Each case spoils the records of a sound version 4 database in one way. Opening must then fail
// with an error that names the migration, not go on with the scripts still to run.
TEST(Migrations, BadBookkeepingFailsAsAMigrationError)
{
    // Version 1000 is unknown to this build, the one-byte checksum cannot equal a 48-byte digest,
    // and version 4 is the last script applied, now marked as not finished.
    const std::pair<const char*, const char*> cases[] = {
        {"a later build's version",
            "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
            "VALUES (1000, 'later', 1, x'00', 0)"},
        {"a changed script", "UPDATE schema_migrations SET checksum = x'00' WHERE version = 2"},
        {"an incomplete record", "UPDATE schema_migrations SET success = 0 WHERE version = 4"},
    };
    for (auto [name, damage] : cases) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        auto path = dir.path() / "cache.sqlite";
        exec(*database_at(path, 4), damage);
        auto pool = open_cache_pool(path);
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().kind(), AppError::Kind::Other);
        EXPECT_TRUE(pool.error().text().starts_with("cache migration: ")) << pool.error().text();
    }
}

// A script takes effect as a whole or not at all, and those before it stay.
TEST(Migrations, AFailingScriptLeavesThePreviousVersion)
{
    testing::TempDir dir;
    auto connection = connect(dir.path() / "cache.sqlite");
    // The second script creates its table before it fails, so there is something to roll back.
    const Migration scripts[] = {
        {1, "one", "CREATE TABLE one (x);"},
        {2, "two", "CREATE TABLE two (x); INSERT INTO missing VALUES (1);"},
    };
    auto migrated = run_migrations(*connection, scripts);
    ASSERT_FALSE(migrated);
    EXPECT_NE(migrated.error().text().find("missing"), std::string::npos) << migrated.error().text();
    // Version 1 stays recorded and version 2 is not, so the record and the schema agree after the
    // failure.
    EXPECT_EQ(scalar<std::int64_t>(*connection, "SELECT MAX(version) FROM schema_migrations"), 1);
    EXPECT_EQ(scalar<std::int64_t>(*connection, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'two'"), 0);
}

// Holding four leases uses up the default limit, so a fifth request has to time out, and giving
// one back makes room again.
TEST(Pool, HandsOutAtMostFourConnections)
{
    testing::TempDir dir;
    Pool::Options options;
    // Bounds the wait of the fifth request, which has to run its full time before it fails.
    options.acquire_timeout = std::chrono::milliseconds(50);
    auto pool = Pool::open(dir.path() / "cache.sqlite", options);
    ASSERT_TRUE(pool);
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 4; ++i) {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease) << lease.error().text();
        leases.push_back(std::move(*lease));
    }
    auto fifth = pool->acquire();
    ASSERT_FALSE(fifth);
    EXPECT_TRUE(fifth.error().text().starts_with("cache: "));
    // Destroying the lease returns its connection to the pool.
    leases.pop_back();
    EXPECT_TRUE(pool->acquire());
}

// Connections that waited past the idle timeout are closed (one stays), one past its lifetime is
// replaced before it is handed out again, and one left inside a transaction is never reused.
TEST(Pool, RetiresIdleOldAndBrokenConnections)
{
    testing::TempDir dir;
    // A temporary table belongs to one connection and disappears when that closes, so finding mark
    // means this is the same connection as before.
    auto marked = [](Connection& c) {
        auto s = c.prepare("SELECT COUNT(*) FROM temp.sqlite_schema WHERE name = 'mark'");
        return s && s->step().value_or(false) && sqlite3_column_int(s->handle(), 0) == 1;
    };
    {
        Pool::Options options;
        // With a timeout of zero, a connection counts as idle too long as soon as it is returned.
        options.idle_timeout = std::chrono::milliseconds(0);
        auto pool = Pool::open(dir.path() / "idle.sqlite", options);
        ASSERT_TRUE(pool);
        {
            std::vector<Pool::Lease> leases;
            for (int i = 0; i < 3; ++i)
                leases.push_back(std::move(*pool->acquire()));
            // Connections out on lease count as open too.
            EXPECT_EQ(pool->open_connections(), 3u);
        }
        // All three leases ended with the block: two connections were closed and one was kept.
        EXPECT_EQ(pool->open_connections(), 1u);
        EXPECT_TRUE(pool->acquire());
    }
    {
        Pool::Options options;
        options.max_lifetime = std::chrono::milliseconds(50);
        auto pool = Pool::open(dir.path() / "life.sqlite", options);
        ASSERT_TRUE(pool);
        {
            auto lease = pool->acquire();
            ASSERT_TRUE((*lease)->exec("CREATE TEMP TABLE mark (x)"));
        }
        // Still within its 50 ms, the connection is reused with its mark. The lease is a
        // temporary, so the connection is back in the pool when the statement ends.
        EXPECT_TRUE(marked(**pool->acquire()));
        // 60 ms takes the connection past its lifetime while it waits in the pool.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(marked(**pool->acquire()));
        // The old connection was replaced, not kept beside the new one, or this would be 2.
        EXPECT_EQ(pool->open_connections(), 1u);
    }
    {
        auto pool = Pool::open(dir.path() / "broken.sqlite");
        ASSERT_TRUE(pool);
        {
            auto lease = pool->acquire();
            // The table is created before BEGIN and so is already committed. A mere rollback would
            // leave the mark in place, and its absence below proves that the connection itself was
            // replaced.
            ASSERT_TRUE((*lease)->exec("CREATE TEMP TABLE mark (x); BEGIN"));
        }
        auto next = pool->acquire();
        ASSERT_TRUE(next);
        EXPECT_FALSE(marked(**next));
        // Nonzero means that no transaction is open on the connection handed out.
        EXPECT_TRUE(sqlite3_get_autocommit((*next)->handle()));
    }
}

} // namespace
} // namespace qm::db
