/*
 * Covers the way of a message body into the cache, without a server. describe_raw_message derives
 * the searchable text and the Message-ID from the raw bytes, store_raw_message and store_bodies
 * write them to a row that must already exist, and uids_without_body names the rows that still
 * lack a body. Most tests read the result back with SQL; the last one counts page reads instead,
 * since there the cost matters as much as the answer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/async/runtime.hpp"
#include "db/cache.hpp"
#include "db/cache_fixture.hpp"
#include "sync/prefetch.hpp"

namespace qm::sync {
namespace {

using db::testing::scalar;

TEST(StoreRawMessage, BodyTextComesFromTheFirstTextBodyPart)
{
    struct Case {
        const char* name;
        std::string raw;
        std::string search_body;
        std::optional<std::string> message_id;
    };
    const std::string alternative = "Message-ID: <alt@x>\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
                                    "--b\r\nContent-Type: text/plain\r\n\r\nPlain PART\r\n"
                                    "--b\r\nContent-Type: text/html\r\n\r\n<p>html part</p>\r\n--b--\r\n";
    // =FC and =DF are "ü" and "ß" in ISO-8859-1, so the expected text appears only if both the
    // transfer encoding and the charset are decoded. The second text part and the attachment must
    // leave no trace.
    const std::string mixed = "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                              "--m\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                              "Gr=FC=DFe FIRST\r\n"
                              "--m\r\nContent-Type: text/plain\r\n\r\nsecond part\r\n"
                              "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nattached\r\n--m--\r\n";
    // The text is lowercased, and markup, styles and scripts are dropped. "plain" keeps its last
    // line break, but in a multipart message the break before a boundary belongs to the boundary,
    // so "plain part" has none. An ID loses its brackets and the spaces inside them. Where there
    // is none the result is nullopt, and it is the store that turns this into ''.
    const std::vector<Case> cases = {
        {"plain", "Subject: s\r\nMessage-ID: < one@x >\r\n\r\nHello THERE\r\n", "hello there\r\n", "one@x"},
        {"html only", "Content-Type: text/html\r\n\r\n<html><head><style>p{}</style></head><body><p>Hi <b>YOU</b></p>"
                      "<script>x()</script>&amp; more</body></html>",
            "hi you\n\n& more", std::nullopt},
        {"alternative prefers plain", alternative, "plain part", "alt@x"},
        {"only the first part, decoded", mixed, "grüße first", std::nullopt},
        {"image only", "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n", "", std::nullopt},
        {"unparsable", "not a message", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const StoredBody body = describe_raw_message(c.raw);
        EXPECT_EQ(body.search_body, c.search_body) << c.name;
        EXPECT_EQ(body.message_id, c.message_id) << c.name;
    }
}

TEST(StoreRawMessage, StoresRawAndFillsOnlyAMissingMessageId)
{
    db::testing::TempDir dir;
    auto pool = db::open_cache_pool(dir.path() / "cache.sqlite");
    ASSERT_TRUE(pool) << pool.error().text();
    {
        auto lease = pool->acquire();
        // Covers the three states a Message-ID can be in: NULL for not known yet, a value, and ''
        // for known to be absent.
        db::testing::exec(**lease, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                                   "INSERT INTO message (account, mailbox, uid, size, unread, message_id) VALUES"
                                   " ('a', 'INBOX', 1, 1, 1, NULL), ('a', 'INBOX', 2, 1, 1, 'kept@x'),"
                                   " ('a', 'INBOX', 3, 1, 1, ''), ('a', 'INBOX', 4, 1, 1, NULL);");
    }
    const std::string without_id = "Subject: s\r\n\r\nBody\r\n";
    const std::string with_id = "Message-ID: <new@x>\r\n\r\nBody\r\n";
    // Bytes are stored as they came, NUL and invalid UTF-8 included.
    const std::string odd("not a message\0\xff", 15);
    // UID 99 has no row. Storing its body succeeds without effect, and the final count of 4 shows
    // that no row was added for it.
    for (auto [uid, raw] : std::vector<std::pair<std::uint32_t, std::string>> {
             {1, without_id}, {2, with_id}, {3, with_id}, {4, odd}, {99, with_id}}) {
        auto stored = async::block_on(store_raw_message(*pool, "a", "INBOX", uid, raw));
        ASSERT_TRUE(stored) << stored.error().text();
    }
    auto lease = pool->acquire();
    auto& c = **lease;
    // The message has no ID, so NULL becomes '' and the row no longer counts as unknown.
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id FROM message WHERE uid = 1"), "");
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id FROM message WHERE uid = 2"), "kept@x");
    // '' is an answer too: the ID <new@x> in the raw message does not replace it.
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id FROM message WHERE uid = 3"), "");
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id || '|' || search_body FROM message WHERE uid = 4"), "|");
    EXPECT_EQ(scalar<db::Bytes>(c, "SELECT raw FROM message WHERE uid = 4"), db::Bytes(odd.begin(), odd.end()));
    EXPECT_EQ(scalar<std::string>(c, "SELECT search_body FROM message WHERE uid = 2"), "body\r\n");
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM message"), 4);
}

TEST(StoreBodies, AFailingRowKeepsTheRowsBeforeItAndStopsTheGroup)
{
    db::testing::ScratchCache cache;
    auto& c = cache.connection();
    // The trigger makes the update of UID 2 fail inside SQLite, as the third of four rows.
    db::testing::exec(c, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
                         "INSERT INTO message (account, mailbox, uid, size, unread) SELECT 'a', 'INBOX', i, 1, 1 FROM n;"
                         "CREATE TRIGGER refuse BEFORE UPDATE OF raw ON message WHEN NEW.uid = 2 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<FetchedBody> group;
    // The group is stored in this order, so 4 and 3 come before the refused row and 1 after it.
    // Row 1 would be accepted, so its missing body shows that the group stops at the failure.
    for (std::uint32_t uid : {4u, 3u, 2u, 1u}) {
        const std::string raw = "Message-ID: <m" + std::to_string(uid) + "@x>\r\n\r\nText " + std::to_string(uid) + "\r\n";
        group.push_back({uid, raw, describe_raw_message(raw)});
    }
    auto stored = store_bodies(c, "a", "INBOX", group);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().text().find("refused"), std::string::npos) << stored.error().text();
    // Committed, not left in an open transaction, and the search index agrees with the rows.
    EXPECT_EQ(scalar<std::string>(c, "SELECT group_concat(uid || '=' || message_id, ' ') FROM "
                                     "(SELECT * FROM message WHERE raw IS NOT NULL ORDER BY uid)"),
        "3=m3@x 4=m4@x");
    // This is a command to the full-text table and adds no row. A failed check makes the statement
    // itself fail.
    db::testing::exec(c, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
    db::testing::exec(c, "DROP TRIGGER refuse");
    // Skips 4 and 3, which are stored, and sends 2 and 1 again now that the trigger is gone.
    ASSERT_TRUE(store_bodies(c, "a", "INBOX", std::span(group).subspan(2)));
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM message WHERE raw IS NOT NULL"), 4);
}

// The candidates of a folder whose bodies are nearly all stored come from the few rows without
// one: the rows with a body stay unread (here 1,000 rows of a page each).
TEST(UidsWithoutBody, ReadsNoStoredBody)
{
    db::testing::TempDir dir;
    const auto path = dir.path() / "cache.sqlite";
    {
        auto pool = db::open_cache_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto lease = pool->acquire();
        // Three rows have no body, but only 1001 qualifies: 150000 is too large to be prefetched
        // and 5 is in another folder. The checkpoint moves everything from the write-ahead log
        // into the database file, and the end of the block gives up the lease and the pool, so the
        // measurement below starts on a new connection.
        db::testing::exec(**lease, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1), ('a', 'Archive', 1);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                                   "INSERT INTO message (account, mailbox, uid, size, unread, raw) "
                                   "SELECT 'a', 'INBOX', i, 3000, i % 2, randomblob(3000) FROM n;"
                                   "INSERT INTO message (account, mailbox, uid, size, unread) VALUES "
                                   "('a', 'INBOX', 1001, 10, 1), ('a', 'INBOX', 150000, 6000000, 1), ('a', 'Archive', 5, 10, 1);"
                                   "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    auto pool = db::open_cache_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    auto lease = pool->acquire();
    auto& c = **lease;
    // Every page then comes through SQLite's own cache, where a miss is a page read.
    db::testing::exec(c, "PRAGMA mmap_size = 0");
    int misses = 0, highest = 0;
    // The last argument resets the counter, so pages read while the cache was opened do not count.
    // The second call passes 0 and only reads it.
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
    auto uids = uids_without_body(c, "a", "INBOX", 50);
    ASSERT_TRUE(uids) << uids.error().text();
    EXPECT_EQ(*uids, std::vector<std::uint32_t> {1001});
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
    // A scan over the 1,000 stored bodies would miss about once per row. The bound of 100 is far
    // below that and leaves room for the schema and index pages.
    EXPECT_LT(misses, 100);
}

} // namespace
} // namespace qm::sync
