/*
 * Runs the cache queries against a small database with two accounts that share a folder name, so a
 * query that forgets the account gives visibly wrong numbers. The fixture builds the same data for
 * every test; the coroutine versions of the queries go through the run helper, while direct SQL on
 * a lease changes rows or provides the value to compare with. The tests cover lists and counts,
 * reading stored bytes back, clearing an account and the foreign key cascades. The row reader's
 * errors are tested at the end without the fixture, on literal values.
 */
#include <gtest/gtest.h>

#include "cache_fixture.hpp"
#include "db/queries.hpp"

namespace qm::db {
namespace {

using testing::exec;
using testing::scalar;

// Blocks until the coroutine has finished, so that a test can use its result as a plain value.
template <class T>
T run(async::Awaitable<T> work)
{
    return async::block_on(std::move(work));
}

constexpr const char* k_a = "a@x.org";
constexpr const char* k_b = "b@x.org";

// Two accounts that both have an INBOX: a holds 600 messages (UIDs 1..600, every third unread),
// b holds three; a's "Archive" has none.
class Queries : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so the tests use m_pool without
    // checking it.
    void SetUp() override
    {
        auto pool = open_cache_pool(m_dir.path() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        m_pool.emplace(std::move(*pool));
        auto lease = m_pool->acquire();
        ASSERT_TRUE(lease);
        auto& db = **lease;
        // Unread are the UIDs divisible by 3, so 200 of 600. The message id depends on uid % 4:
        // NULL for 600, '' for 597, "id599@x" for 599. Account b has gaps between its UIDs and two
        // rows full of NULLs. The last folder column gives the display order, which puts Zeta
        // first, unlike the alphabet.
        exec(db,
            "BEGIN;"
            "INSERT INTO mailbox VALUES ('a@x.org', 'INBOX', 1), ('b@x.org', 'INBOX', 1);"
            "INSERT INTO folder VALUES ('a@x.org', 'Zeta', 'Zeta', NULL, 0, 0),"
            "  ('a@x.org', 'INBOX', 'Inbox', 'inbox', 0, 1), ('a@x.org', 'Archive', 'Archive', 'archive', 1, 2),"
            "  ('b@x.org', 'INBOX', 'Inbox', 'inbox', 0, 0);"
            "WITH RECURSIVE n(uid) AS (SELECT 1 UNION ALL SELECT uid + 1 FROM n WHERE uid < 600)"
            "  INSERT INTO message (account, mailbox, uid, subject, date, size, unread, message_id)"
            "  SELECT 'a@x.org', 'INBOX', uid, 'subject ' || uid, 1700000000 + uid, 100, uid % 3 = 0,"
            "    CASE uid % 4 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'id' || uid || '@x' END FROM n;"
            "INSERT INTO message (account, mailbox, uid, from_name, from_address, to_display, subject, date, size,"
            "  unread, raw) VALUES ('b@x.org', 'INBOX', 7, 'Bea', 'bea@x.org', 'Al', 'Hi', -5, 3, 1, x'00ff00'),"
            "  ('b@x.org', 'INBOX', 800, NULL, NULL, NULL, NULL, NULL, 3, 0, NULL),"
            "  ('b@x.org', 'INBOX', 900, NULL, NULL, NULL, NULL, NULL, 3, 1, NULL);"
            "COMMIT;");
    }

    // What the folder list's count must equal: the sum over the folder's cached messages.
    std::int64_t counted_unread(const std::string& account, const std::string& folder)
    {
        // SUM over no rows is NULL; COALESCE makes it 0, as for an empty or unknown folder.
        auto lease = m_pool->acquire();
        return scalar<std::int64_t>(**lease, "SELECT COALESCE(SUM(unread), 0) FROM message WHERE account = '" + account
                + "' AND mailbox = '" + folder + "'");
    }

    // Returns the stored count from the folder list. A folder missing from the list fails the
    // test, so the 0 returned then can't pass for a real count.
    std::uint32_t listed_unread(const std::string& account, const std::string& folder)
    {
        auto folders = run(folders_with_unread(*m_pool, account));
        EXPECT_TRUE(folders) << folders.error().text();
        for (const auto& f : *folders)
            if (f.name == folder)
                return f.unread;
        ADD_FAILURE() << "no folder " << folder;
        return 0;
    }

    // Declared before the pool and therefore destroyed after it: the connections are closed before
    // the directory is deleted.
    testing::TempDir m_dir;
    std::optional<Pool> m_pool;
};

TEST_F(Queries, ListMessagesGivesTheNewestUpToTheLimit)
{
    // 500 of 600 messages: the UIDs run from 600 down to 101, and the oldest 100 are left out.
    auto listed = run(list_messages(*m_pool, k_a, "INBOX", 500));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 500u);
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const auto& m = (*listed)[i];
        ASSERT_EQ(m.uid, 600 - i);
        ASSERT_EQ(m.account, k_a);
        ASSERT_EQ(m.unread, m.uid % 3 == 0);
        // NULL and '' both arrive as absent.
        ASSERT_EQ(m.message_id, m.uid % 4 <= 1 ? std::nullopt : std::optional("id" + std::to_string(m.uid) + "@x"));
    }

    auto other = run(list_messages(*m_pool, k_b, "INBOX", 500));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 3u);
    // UID 7 comes last although it is the only one of the three with a date, so the order goes by
    // UID. Its date is negative and must come back unchanged.
    EXPECT_EQ(other->back(), (MessageSummary {k_b, "INBOX", 7, "Bea", "bea@x.org", "Al", "Hi", -5, true, std::nullopt}));
    EXPECT_EQ((*other)[0].from_name, std::nullopt);
    EXPECT_FALSE((*other)[1].unread);

    // A folder that isn't in the cache gives an empty list, not an error.
    auto none = run(list_messages(*m_pool, k_a, "Nowhere", 500));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Queries, FolderUidRangeCountsOnlyTheAccountsFolder)
{
    auto a = run(folder_uid_range(*m_pool, k_a, "INBOX"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, (UidRange {1, 600}));
    auto b = run(folder_uid_range(*m_pool, k_b, "INBOX"));
    ASSERT_TRUE(b);
    // The range is only the lowest and highest UID; the gaps between 7, 800 and 900 don't matter.
    EXPECT_EQ(*b, (UidRange {7, 900}));
    auto empty = run(folder_uid_range(*m_pool, k_a, "Archive"));
    ASSERT_TRUE(empty);
    // Without messages there is no range at all, rather than one from 0 to 0.
    EXPECT_EQ(*empty, std::nullopt);
}

TEST_F(Queries, FoldersComeInDisplayOrderWithTheirUnreadCounts)
{
    auto folders = run(folders_with_unread(*m_pool, k_a));
    ASSERT_TRUE(folders) << folders.error().text();
    // The last value is the unread count: 200 for INBOX, and 0 for the two folders without
    // messages.
    EXPECT_EQ(*folders, (std::vector<FolderRow> {
                            {k_a, "Zeta", "Zeta", std::nullopt, 0, 0},
                            {k_a, "INBOX", "Inbox", "inbox", 0, 200},
                            {k_a, "Archive", "Archive", "archive", 1, 0},
                        }));
    auto b = run(folders_with_unread(*m_pool, k_b));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (std::vector<FolderRow> {{k_b, "INBOX", "Inbox", "inbox", 0, 2}}));
    auto nobody = run(folders_with_unread(*m_pool, "nobody@x.org"));
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->empty());
}

// The stored counts must follow every way a message row changes, cascades included.
TEST_F(Queries, UnreadCountsFollowEveryChange)
{
    // The steps build on one another. INBOX starts with 200 unread: setting UID 1 gives 201,
    // clearing up to 30 gives 190, the upsert of UID 3 gives 191. Deleting 500 to 550 takes 17,
    // leaving 174, and the move takes 7 more to Archive, leaving 167. Reordering or removing a
    // step changes what the later ones test.
    const std::pair<const char*, std::string> steps[] = {
        {"flag set", "UPDATE message SET unread = 1 WHERE account = 'a@x.org' AND uid = 1"},
        {"flag cleared", "UPDATE message SET unread = 0 WHERE account = 'a@x.org' AND uid <= 30"},
        {"same flag again", "UPDATE message SET unread = unread WHERE account = 'a@x.org'"},
        {"upsert", "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('a@x.org', 'INBOX', 3, 1, 1) "
                   "ON CONFLICT (account, mailbox, uid) DO UPDATE SET unread = excluded.unread"},
        {"replace", "INSERT OR REPLACE INTO message (account, mailbox, uid, size, unread) VALUES ('a@x.org', 'INBOX', 6, 1, 0)"},
        {"delete", "DELETE FROM message WHERE account = 'a@x.org' AND uid BETWEEN 500 AND 550"},
        {"moved between folders", "INSERT INTO mailbox VALUES ('a@x.org', 'Archive', 1); UPDATE message SET mailbox = 'Archive' "
                                  "WHERE account = 'a@x.org' AND uid > 580"},
        {"mailbox renamed by cascade", "UPDATE mailbox SET account = 'a@x.org', name = 'Zeta' WHERE account = 'b@x.org'"},
        {"mailbox deleted by cascade", "DELETE FROM mailbox WHERE account = 'a@x.org' AND name = 'Archive'"},
        {"mailbox recreated", "INSERT INTO mailbox VALUES ('a@x.org', 'Archive', 2); INSERT INTO message (account, "
                              "mailbox, uid, size, unread) VALUES ('a@x.org', 'Archive', 1, 1, 1)"},
    };
    for (const auto& [name, sql] : steps) {
        SCOPED_TRACE(name);
        exec(**m_pool->acquire(), sql);
        // All three folders are compared after each step, so a count added to the wrong folder is
        // noticed too.
        for (auto folder : {"INBOX", "Archive", "Zeta"})
            EXPECT_EQ(listed_unread(k_a, folder), counted_unread(k_a, folder)) << folder;
    }
}

TEST_F(Queries, CachedRawAndTheUnreadFlag)
{
    // Three different answers: no such message, a message whose bytes aren't stored, and a message
    // with its bytes.
    EXPECT_EQ(run(cached_raw(*m_pool, k_b, "INBOX", 8)).value(), std::nullopt);
    EXPECT_EQ(run(cached_raw(*m_pool, k_b, "INBOX", 800)).value(), (CachedRaw {std::nullopt, false}));
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    EXPECT_EQ(run(cached_raw(*m_pool, k_b, "INBOX", 7)).value(), (CachedRaw {std::string("\0\xff\0", 3), true}));

    ASSERT_TRUE(run(set_unread_flag(*m_pool, k_b, "INBOX", 7, false)));
    EXPECT_EQ(run(cached_raw(*m_pool, k_b, "INBOX", 7)).value(), (CachedRaw {std::string("\0\xff\0", 3), false}));
    // Of b's two unread messages only UID 900 is left.
    EXPECT_EQ(listed_unread(k_b, "INBOX"), 1u);
    // The other account's INBOX is untouched, and an uncached message is no error.
    ASSERT_TRUE(run(set_unread_flag(*m_pool, k_b, "INBOX", 12345, true)));
    EXPECT_EQ(listed_unread(k_a, "INBOX"), 200u);
    // Still 600 + 3 rows: setting the flag of an uncached message must not insert one.
    EXPECT_EQ(scalar<std::int64_t>(**m_pool->acquire(), "SELECT COUNT(*) FROM message"), 603);
}

// The bytes are read apart from the row, with blob I/O: every stored form must come back exactly.
TEST_F(Queries, CachedRawReadsEveryStoredForm)
{
    // Spans many overflow pages, with bytes of every value at both ends.
    std::string large(300 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes, so all 4096-byte blocks would look alike. Adding i /
    // 4096 shifts each block by one, and a block read twice or from the wrong place shows.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 4096);
    {
        auto lease = m_pool->acquire();
        ASSERT_TRUE(lease);
        auto insert = (*lease)->prepare("INSERT INTO message (account, mailbox, uid, size, unread, raw) VALUES ('b@x.org', 'INBOX', ?, 1, 0, ?)");
        ASSERT_TRUE(insert);
        // The view as unsigned bytes has them stored as a BLOB, with the length passed along, so
        // zero bytes inside don't cut the value short.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(large.data()), large.size());
        auto inserted = insert->execute(9000, bytes);
        ASSERT_TRUE(inserted) << inserted.error().text();
        // An empty BLOB must come back as an empty string, not as absent like NULL. Text is
        // accepted and gives its UTF-8 bytes, so 'hé' has three. The number 42 has no bytes to
        // return.
        exec(**lease,
            "INSERT INTO message (account, mailbox, uid, size, unread, raw) VALUES"
            " ('b@x.org', 'INBOX', 9001, 0, 0, x''), ('b@x.org', 'INBOX', 9002, 2, 1, 'hé'),"
            " ('b@x.org', 'INBOX', 9003, 0, 0, 42),"
            // Sizes a short string's grown capacity exceeds.
            " ('b@x.org', 'INBOX', 9004, 16, 0, CAST('Subject: 16b\r\n\r\n' AS BLOB)),"
            " ('b@x.org', 'INBOX', 9005, 29, 0, CAST('Subject: twenty-nine bytes!\r\n' AS BLOB))");
    }
    // UID 9003 isn't in the table because reading it has to fail; it is checked after the loop.
    const struct {
        std::uint32_t uid;
        CachedRaw expected;
    } cases[] = {
        {9000, {large, false}},
        {9001, {std::string(), false}},
        {9002, {std::string("h\xc3\xa9"), true}},
        {9004, {std::string("Subject: 16b\r\n\r\n"), false}},
        {9005, {std::string("Subject: twenty-nine bytes!\r\n"), false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(run(cached_raw(*m_pool, k_b, "INBOX", c.uid)).value(), std::optional(c.expected));
    }
    auto wrong = run(cached_raw(*m_pool, k_b, "INBOX", 9003));
    ASSERT_FALSE(wrong);
    // A value of the wrong type is an error that names the column; it is neither converted nor
    // reported as "not stored".
    EXPECT_EQ(wrong.error().text(), "cache: column \"raw\": expected BLOB, found INTEGER");
}

TEST_F(Queries, ClearAccountCacheLeavesOtherAccounts)
{
    ASSERT_TRUE(run(clear_account_cache(*m_pool, k_a)));
    {
        auto lease = m_pool->acquire();
        for (auto table : {"folder", "mailbox", "message"}) {
            // Checking b's rows as well catches a clear that deletes without looking at the
            // account.
            EXPECT_EQ(scalar<std::int64_t>(**lease, std::string("SELECT COUNT(*) FROM ") + table + " WHERE account = 'a@x.org'"), 0);
            EXPECT_GT(scalar<std::int64_t>(**lease, std::string("SELECT COUNT(*) FROM ") + table + " WHERE account = 'b@x.org'"), 0);
        }
        // The stored counts must go with the messages, or a later download would start from an old
        // number.
        EXPECT_EQ(scalar<std::int64_t>(**lease, "SELECT COUNT(*) FROM mailbox_unread WHERE account = 'a@x.org'"), 0);
    }
    EXPECT_EQ(listed_unread(k_b, "INBOX"), 2u);
    // Clearing an account without any rows succeeds.
    EXPECT_TRUE(run(clear_account_cache(*m_pool, "nobody@x.org")));
    // The clear turns automatic checkpoints off only for itself: a connection left without them
    // would let the WAL grow without bound.
    std::vector<Pool::Lease> leases;
    // The leases are kept until the end, so each acquire has to hand out a different connection.
    // If they were given back at once, the same connection could be checked four times. 1000 pages
    // is SQLite's default.
    for (int i = 0; i < 4; ++i) {
        auto next = m_pool->acquire();
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(scalar<std::int64_t>(**next, "PRAGMA wal_autocheckpoint"), 1000);
        leases.push_back(std::move(*next));
    }
}

TEST_F(Queries, CascadeFollowsTheMailboxRow)
{
    auto lease = m_pool->acquire();
    auto& db = **lease;
    // Deleting the mailbox row removes b's three messages. Account a has a mailbox of the same
    // name, which must stay, so the key has to include the account.
    exec(db, "DELETE FROM mailbox WHERE account = 'b@x.org' AND name = 'INBOX'");
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message WHERE account = 'b@x.org'"), 0);
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message WHERE account = 'a@x.org'"), 600);

    // Renaming the account in the mailbox row alone takes all 600 messages along.
    exec(db, "UPDATE mailbox SET account = 'c@x.org' WHERE account = 'a@x.org'");
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM message WHERE account = 'c@x.org'"), 600);

    // b's INBOX was deleted above, so this message has no mailbox row to refer to and must be
    // refused.
    auto orphan = db.exec("INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('b@x.org', 'INBOX', 1, 1, 0)");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text(), "cache: FOREIGN KEY constraint failed");
}

// Feeds message_summary_row with hand-made rows to see how it reports a bad value. It finds
// columns by name, so the literals only need the right aliases and no table is involved.
TEST(RowReaders, ValuesThatDoNotFitFailTheQuery)
{
    // A UID must fit into 32 unsigned bits: -1 is just below the range and 4294967296, which is
    // 2^32, just above it. A digit string such as '7' isn't converted. In the last case the column
    // has the wrong name, so the lookup itself fails.
    const std::pair<const char*, const char*> cases[] = {
        {"'INBOX' AS folder, NULL AS uid", "cache: column \"uid\": expected INTEGER, found NULL"},
        {"'INBOX' AS folder, '7' AS uid", "cache: column \"uid\": expected INTEGER, found TEXT"},
        {"'INBOX' AS folder, -1 AS uid", "cache: column \"uid\": -1 is out of range for an unsigned 32-bit number"},
        {"'INBOX' AS folder, 4294967296 AS uid", "cache: column \"uid\": 4294967296 is out of range for an unsigned 32-bit number"},
        {"1 AS folder, 1 AS uid", "cache: column \"folder\": expected TEXT, found INTEGER"},
        {"'INBOX' AS mailbox, 1 AS uid", "cache: no column named \"folder\""},
    };
    testing::TempDir dir;
    auto connection = testing::connect(dir.path() / "x.sqlite");
    for (auto [columns, error] : cases) {
        SCOPED_TRACE(columns);
        // The second SELECT adds a valid row after the bad one; UNION ALL takes the column names
        // from the first. The query must fail as a whole instead of skipping the bad row and
        // returning the good one.
        auto statement = connection->prepare(std::string("SELECT 'a' AS account, ") + columns
            + ", NULL AS from_name, NULL AS from_address, NULL AS to_display, NULL AS subject, NULL AS date, "
              "1 AS unread, NULL AS message_id UNION ALL SELECT 'a', 'x', 1, NULL, NULL, NULL, NULL, NULL, 1, NULL");
        ASSERT_TRUE(statement) << statement.error().text();
        auto rows = statement->query<MessageSummary>(message_summary_row);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().text(), error);
    }
}

} // namespace
} // namespace qm::db
