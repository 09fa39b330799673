#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "cache_fixture.hpp"
#include "db/index_fill.hpp"
#include "db/queries.hpp"
#include "db/search.hpp"
#include "support/captured_stderr.hpp"

namespace qm::db {
namespace {

using testing::database_at;
using testing::exec;
using testing::expect_search_index_holds_the_rows;
using testing::scalar;

constexpr std::int64_t k_rows = 400;

// Words that many rows hold, long and short, and pieces of them that chain into words no row
// holds; LIKE's own characters too.
const std::vector<std::string> k_vocabulary = {"quarterly", "report", "reporter", "budget", "friday", "meeting",
    "zephyr", "notes", "\u00fcber", "\u03c3\u03bf\u03c2", "50%", "a_b", "c:\\d", "of", "x", "the"};

std::string text(std::mt19937& random, int words)
{
    std::string out;
    for (int i = 0; i < words; ++i) {
        out += k_vocabulary[random() % k_vocabulary.size()];
        out += random() % 4 ? " " : "";
    }
    return out;
}

// A cache as the release before the current index left it, with rows, opened by this build: the
// whole index is left to the fill.
struct UpgradedCache {
    testing::TempDir dir;
    std::filesystem::path path = dir.path() / "cache.sqlite";
    std::optional<Pool> pool;

    UpgradedCache()
    {
        seed(*database_at(path, 7));
        reopen();
    }
    static void seed(Connection& old)
    {
        std::mt19937 random(11);
        exec(old, "BEGIN; INSERT INTO mailbox VALUES ('a', 'INBOX', 1), ('a', 'Old', 1)");
        for (std::int64_t uid = 1; uid <= k_rows; ++uid) {
            auto insert = old.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, "
                                      "search_body) VALUES ('a', ?, ?, 1, 0, ?, ?, ?)");
            ASSERT_TRUE(insert);
            auto date = uid % 11 ? std::optional<std::int64_t>(uid / 3) : std::nullopt;
            ASSERT_TRUE(insert->execute(uid % 4 ? "INBOX" : "Old", uid, date, text(random, 3), text(random, 8)));
        }
        exec(old, "COMMIT");
    }
    void reopen()
    {
        pool.reset();
        auto opened = open_cache_pool(path);
        ASSERT_TRUE(opened) << opened.error().text();
        pool = std::move(*opened);
    }
    Pool::Lease lease() const
    {
        auto lease = pool->acquire();
        EXPECT_TRUE(lease);
        return std::move(*lease);
    }
};

// Queries of each kind a user types: common words, rare words of one or two letters (prefix
// look-ups), and rare words whose pieces most rows hold.
const std::vector<std::vector<std::string>> k_queries = {
    {"quarterly"}, {"report"}, {"budget", "friday"}, {"the"}, {"of", "notes"}, {"\u00fcber"}, {"meeting", "zephyr"},
    {"x"}, {"zq"}, {"%"}, {"_"}, {"\\"}, {"\u03c2"}, {"50"}, {"b"},
    {"reporterly"}, {"eportermeet"}, {"budgetfri"}, {"quarterlyreport"}, {"zephyrnotes"}, {"c:\\d50%"},
};

void expect_exact(Connection& db, const char* stage)
{
    SCOPED_TRACE(stage);
    for (const auto& words : k_queries) {
        auto scanned = search_messages_by_scan(db, words);
        ASSERT_TRUE(scanned) << scanned.error().text();
        auto found = search_messages(db, words);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, *scanned) << words.front();
        for (auto plan : {SearchPlan::Candidates, SearchPlan::DateOrder, SearchPlan::RecentFirst}) {
            auto planned = search_messages(db, words, plan);
            ASSERT_TRUE(planned) << planned.error().text();
            EXPECT_EQ(*planned, *scanned) << words.front() << " plan " << static_cast<int>(plan);
        }
    }
}

TEST(IndexFill, AKilledFillKeepsItsCommittedBatchesAndTheNextStartGoesOn)
{
    UpgradedCache cache;
    {
        auto lease = cache.lease();
        auto range = search_index_fill(*lease);
        ASSERT_TRUE(range && *range);
        EXPECT_EQ((*range)->done_rowid, 0);
        EXPECT_EQ((*range)->end_rowid, k_rows);
        EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM message_search_docsize"), 0);
    }

    // Three batches, then killed inside the fourth. No connection crosses the fork.
    cache.pool.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto connection = Connection::open(cache.path);
        bool ok = connection && (*connection)->exec("PRAGMA foreign_keys = ON");
        for (int i = 0; ok && i < 3; ++i)
            ok = fill_index_batch(**connection, 50).value_or(false);
        ok = ok
            && (*connection)->exec("BEGIN IMMEDIATE; INSERT INTO message_search (rowid, search_head, search_body) "
                                   "SELECT rowid, search_head, search_body FROM message WHERE rowid > 150 AND rowid <= 200");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    cache.reopen();
    auto lease = cache.lease();
    auto range = search_index_fill(*lease);
    ASSERT_TRUE(range && *range);
    EXPECT_EQ((*range)->done_rowid, 150);
    EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM message_search_docsize"), 150);
    expect_search_index_holds_the_rows(*lease);
    expect_exact(*lease, "after the kill");

    auto filled = fill_indexes(*lease, 64);
    ASSERT_TRUE(filled) << filled.error().text();
    EXPECT_FALSE(*search_index_fill(*lease));
    EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM message_search_docsize"), k_rows);
    expect_search_index_holds_the_rows(*lease);
    expect_exact(*lease, "filled");
}

// Rows added, changed and removed on both sides of the fill's position, while it runs: each
// search agrees with the scan all along, and the index holds each row it should once, with its
// current text. The newest row goes and a new one takes its rowid, which lies in the rows still to
// fill while the fill runs.
TEST(IndexFill, SearchIsExactWhileTheIndexFillsAndChangesGoOn)
{
    UpgradedCache cache;
    auto lease = cache.lease();
    auto& db = *lease;
    std::mt19937 random(5);
    auto change = [&](std::int64_t round) {
        exec(db, "BEGIN");
        for (std::int64_t rowid = 1 + round; rowid <= k_rows; rowid += 37) {
            auto update = db.prepare("UPDATE message SET search_body = ? WHERE rowid = ?");
            ASSERT_TRUE(update);
            ASSERT_TRUE(update->execute(text(random, 6), rowid));
        }
        exec(db, "DELETE FROM message WHERE rowid % 53 = " + std::to_string(round % 53));
        exec(db, "DELETE FROM message WHERE rowid = (SELECT max(rowid) FROM message)");
        auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, "
                                 "search_body) VALUES ('a', 'INBOX', ?, 1, 1, ?, ?, ?)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->execute(1000 + round, 50 + round, text(random, 2), text(random, 5)));
        // A body arrives for a row the fill has not reached: the fill takes the new text.
        exec(db, "UPDATE message SET search_head = search_head || ' zephyr' WHERE rowid = " + std::to_string(k_rows - round));
        exec(db, "COMMIT");
    };

    expect_exact(db, "nothing filled");
    for (std::int64_t round = 1; round <= 4; ++round) {
        change(round);
        ASSERT_TRUE(fill_index_batch(db, 90).value_or(false));
        expect_search_index_holds_the_rows(db);
        expect_exact(db, ("round " + std::to_string(round)).c_str());
    }
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT max(rowid) FROM message"), k_rows);
    auto filled = fill_indexes(db);
    ASSERT_TRUE(filled) << filled.error().text();
    change(5);
    expect_search_index_holds_the_rows(db);
    expect_exact(db, "filled");
}

std::vector<std::string> schema_of(Connection& db)
{
    auto statement = db.prepare("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_schema ORDER BY name");
    EXPECT_TRUE(statement);
    auto rows = statement->query<std::string>([](const Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string> {});
}

std::int64_t count_of(Connection& db, const std::string& type, const std::string& name)
{
    return scalar<std::int64_t>(db, "SELECT count(*) FROM sqlite_schema WHERE type = '" + type + "' AND name = '" + name + "'");
}

// A folder or account that goes with most of the cache is deleted in bulk, the index rebuilt from
// the rows that stay, unfilled ones too: the fill has nothing left to do, and doing it would put
// them in twice. With no row left, rows that come later are indexed as they arrive.
TEST(IndexFill, ABulkDeleteDuringTheFillLeavesEachRowIndexedOnce)
{
    for (const auto& [account, folder] : {std::pair<std::string, std::optional<std::string>> {"a", "INBOX"}, {"a", std::nullopt}}) {
        SCOPED_TRACE(folder.value_or("the whole account"));
        UpgradedCache cache;
        auto lease = cache.lease();
        auto& db = *lease;
        ASSERT_TRUE(fill_index_batch(db, 90).value_or(false));
        exec(db, "BEGIN");
        auto deleted = delete_message_rows(db, account, folder);
        ASSERT_TRUE(deleted) << deleted.error().text();
        exec(db, "COMMIT");
        exec(db, "INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, search_body) "
                 "VALUES ('a', 'Old', 5000, 1, 1, 7, 'quarterly zephyr', 'notes of friday')");
        expect_search_index_holds_the_rows(db);
        expect_exact(db, "after the delete");
        auto filled = fill_indexes(db);
        ASSERT_TRUE(filled) << filled.error().text();
        EXPECT_FALSE(*search_index_fill(db));
        expect_search_index_holds_the_rows(db);
        expect_exact(db, "filled");
    }
}

// A later script that rebuilds the index as it stands, filled or half filled, has it filled
// again from the start: each row ends up in it once.
TEST(IndexFill, ARebuildOfTheIndexAsItStandsFillsItAgainFromTheStart)
{
    UpgradedCache cache;
    auto lease = cache.lease();
    ASSERT_TRUE(fill_index_batch(*lease, 90).value_or(false));
    std::vector<Migration> scripts(builtin_migrations().begin(), builtin_migrations().end());
    scripts.push_back({scripts.back().version + 1, "rebuild", "INSERT INTO message_search (message_search) VALUES ('rebuild');"});
    auto migrated = run_migrations(*lease, scripts);
    ASSERT_TRUE(migrated) << migrated.error().text();
    auto range = search_index_fill(*lease);
    ASSERT_TRUE(range && *range);
    EXPECT_EQ((*range)->done_rowid, 0);
    expect_search_index_holds_the_rows(*lease);
    ASSERT_TRUE(fill_indexes(*lease));
    expect_search_index_holds_the_rows(*lease);
    expect_exact(*lease, "filled again");
}

// The old index's drop and the building of an index over the messages wait for the background
// task too; once it is done, the cache has exactly the schema of a new one.
TEST(IndexFill, AnUpgradeLeavesItsSchemaWorkForLaterAndEndsWithTheSchemaOfANewCache)
{
    UpgradedCache cache;
    {
        auto lease = cache.lease();
        EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT count(*) FROM deferred_schema_work"), 2);
        EXPECT_EQ(count_of(*lease, "index", "message_read_state"), 0);
        EXPECT_EQ(count_of(*lease, "table", "retired_message_search_v8"), 1);
    }
    test::CapturedStderr captured;
    async::block_on(finish_migrations_in_background(cache.path, std::chrono::milliseconds(0)));
    EXPECT_EQ(captured.text(), "");
    auto lease = cache.lease();
    EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT count(*) FROM deferred_schema_work"), 0);
    EXPECT_FALSE(*search_index_fill(*lease));
    testing::ScratchCache fresh;
    EXPECT_EQ(schema_of(*lease), schema_of(fresh.connection()));
    expect_search_index_holds_the_rows(*lease);
}

// A later script may rely on what an earlier one built: work still left from the start before
// is done before it runs.
TEST(IndexFill, SchemaWorkLeftByAnEarlierStartIsDoneBeforeTheNextScript)
{
    testing::TempDir dir;
    const auto path = dir.path() / "cache.sqlite";
    auto db = database_at(path, 7);
    UpgradedCache::seed(*db);
    auto migrated = run_migrations(*db, builtin_migrations().first(9));
    ASSERT_TRUE(migrated) << migrated.error().text();
    EXPECT_EQ(scalar<std::int64_t>(*db, "SELECT count(*) FROM deferred_schema_work"), 2);

    migrated = run_migrations(*db, builtin_migrations());
    ASSERT_TRUE(migrated) << migrated.error().text();
    EXPECT_EQ(scalar<std::int64_t>(*db, "SELECT count(*) FROM deferred_schema_work"), 0);
    EXPECT_EQ(count_of(*db, "index", "message_read_state"), 1);
    EXPECT_EQ(count_of(*db, "table", "retired_message_search_v8"), 0);
}

// A fault in a step (here the write of the fill's position, or the removal of a schema step
// done) rolls the step back, prints one line and ends the task; the cache stays as it was and
// usable, and the next start completes the work.
TEST(IndexFill, AFailingStepPrintsOneLineKeepsTheCacheAndIsTriedAgain)
{
    const struct {
        const char* fault;
        const char* line;
        std::int64_t schema_steps_left;
    } cases[] = {
        {"CREATE TRIGGER fault BEFORE UPDATE ON index_fill BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END",
            "search index fill failed: ", 0},
        {"CREATE TRIGGER fault BEFORE DELETE ON deferred_schema_work BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END",
            "cache upgrade work failed: ", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        UpgradedCache cache;
        exec(*cache.lease(), c.fault);
        {
            test::CapturedStderr captured;
            async::block_on(finish_migrations_in_background(cache.path, std::chrono::milliseconds(0)));
            auto lines = captured.lines();
            ASSERT_EQ(lines.size(), 1u) << captured.text();
            EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
            EXPECT_NE(lines[0].find("disk I/O error"), std::string::npos) << lines[0];
        }
        {
            auto lease = cache.lease();
            EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM message"), k_rows);
            EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM deferred_schema_work"), c.schema_steps_left);
            EXPECT_EQ(count_of(*lease, "index", "message_read_state"), c.schema_steps_left ? 0 : 1);
            EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT done_rowid FROM index_fill"), 0);
            EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM message_search_docsize"), 0);
            expect_exact(*lease, "after the failure");
            exec(*lease, "DROP TRIGGER fault");
        }

        cache.reopen();
        test::CapturedStderr captured;
        async::block_on(finish_migrations_in_background(cache.path, std::chrono::milliseconds(0)));
        EXPECT_EQ(captured.text(), "");
        auto lease = cache.lease();
        EXPECT_EQ(scalar<std::int64_t>(*lease, "SELECT COUNT(*) FROM deferred_schema_work"), 0);
        EXPECT_FALSE(*search_index_fill(*lease));
        expect_search_index_holds_the_rows(*lease);
        expect_exact(*lease, "filled at the next start");
    }
}

} // namespace
} // namespace qm::db
