#include <gtest/gtest.h>

#include <random>

#include "cache_fixture.hpp"
#include "db/queries.hpp"
#include "db/search.hpp"

namespace qm::db {
namespace {

using testing::exec;

// The trigram index must give exactly the rows of the LIKE scan, through inserts, body updates
// and deletions (cascades included).
TEST(SearchIndex, AgreesWithTheScanThroughEveryChange)
{
    testing::TempDir dir;
    auto pool = open_cache_pool(dir.path() / "cache.sqlite");
    ASSERT_TRUE(pool) << pool.error().text();
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    auto& db = **lease;

    const std::vector<std::string> vocabulary = {"abc", "abcd", "bcd", "50%", "500", "a_b", "axb", "c:\\d", "\"q\"",
        "\u00fcber", "\u03c3\u03bf\u03c2", "\U0001F4E7ab", "x", "ab", "..", "%", "_", "\\"};
    std::mt19937 random(7);
    auto text = [&](int words) {
        std::string out;
        for (int i = 0; i < words; ++i) {
            out += vocabulary[random() % vocabulary.size()];
            out += random() % 3 ? " " : "";
        }
        return out;
    };
    exec(db, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1), ('a', 'Old', 1)");
    for (std::uint32_t uid = 1; uid <= 300; ++uid) {
        auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, "
                                 "search_body) VALUES ('a', ?, ?, 1, 0, ?, ?, ?)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->execute(uid % 5 ? "INBOX" : "Old", uid, static_cast<std::int64_t>(uid), text(3), text(6)));
    }

    auto agree = [&](const char* stage) {
        SCOPED_TRACE(stage);
        std::vector<std::vector<std::string>> queries;
        for (const auto& word : vocabulary)
            queries.push_back({word});
        for (int i = 0; i < 40; ++i)
            queries.push_back({vocabulary[random() % vocabulary.size()], vocabulary[random() % vocabulary.size()]});
        queries.push_back({"abc\"q"});
        queries.push_back({"\"q\" abcd"});
        // Trigrams are of characters, not bytes; a word that is not UTF-8 is only scanned for.
        for (const char* word : {"\u03c2\u00fcb", "\u03bf\u03c2\u00fc", "\U0001F4E7ab", "b\U0001F4E7a", "ab\xff", "\"\"q"})
            queries.push_back({word});
        for (const auto& words : queries) {
            auto indexed = search_messages(db, words);
            auto scanned = search_messages_by_scan(db, words);
            ASSERT_TRUE(indexed) << indexed.error().text();
            ASSERT_TRUE(scanned) << scanned.error().text();
            EXPECT_EQ(*indexed, *scanned) << words.front();
        }
    };
    agree("inserted");

    for (std::uint32_t uid = 2; uid <= 300; uid += 3) {
        auto update = db.prepare("UPDATE message SET search_body = ? WHERE uid = ?");
        ASSERT_TRUE(update);
        ASSERT_TRUE(update->execute(text(8), uid));
    }
    exec(db, "UPDATE message SET unread = 1, message_id = 'x' WHERE uid % 2 = 0");
    exec(db, "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('a', 'INBOX', 7, 1, 1) "
             "ON CONFLICT (account, mailbox, uid) DO UPDATE SET unread = excluded.unread");
    agree("updated");

    exec(db, "DELETE FROM mailbox WHERE name = 'Old'; DELETE FROM message WHERE uid % 7 = 0");
    agree("deleted");
    exec(db, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
}

// Clearing an account keeps the index exact on both of its paths: a small account goes row by row,
// a large one sets the delete trigger aside and rebuilds the index from the rows that stay.
TEST(SearchIndex, StaysExactWhenAnAccountIsCleared)
{
    for (auto [cleared, kept] : {std::pair {30, 120}, std::pair {120, 30}}) {
        SCOPED_TRACE(cleared);
        testing::TempDir dir;
        auto pool = open_cache_pool(dir.path() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        auto& db = **lease;
        exec(db, "INSERT INTO mailbox VALUES ('gone', 'INBOX', 1), ('kept', 'INBOX', 1)");
        auto fill = [&](const char* account, int count) {
            for (int uid = 1; uid <= count; ++uid) {
                auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, "
                                         "search_body) VALUES (?, 'INBOX', ?, 1, 1, ?, ?, ?)");
                ASSERT_TRUE(insert);
                auto body = std::string(uid % 2 ? "shared words " : "other text ") + account;
                ASSERT_TRUE(insert->execute(account, uid, static_cast<std::int64_t>(uid), "head", body));
            }
        };
        fill("gone", cleared);
        fill("kept", kept);

        ASSERT_TRUE(clear_account_cache(db, "gone"));
        for (const auto& words : {std::vector<std::string> {"shared"}, {"gone"}, {"kept"}, {"text", "kept"}}) {
            auto indexed = search_messages(db, words);
            auto scanned = search_messages_by_scan(db, words);
            ASSERT_TRUE(indexed && scanned);
            EXPECT_EQ(*indexed, *scanned) << words.front();
        }
        EXPECT_TRUE(search_messages(db, {"gone"})->empty());
        // The delete trigger is back: later deletions still leave the index in step.
        exec(db, "DELETE FROM message WHERE uid % 3 = 0");
        EXPECT_EQ(*search_messages(db, {"shared"}), *search_messages_by_scan(db, {"shared"}));
        exec(db, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
    }
}

} // namespace
} // namespace qm::db
