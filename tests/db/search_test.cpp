#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "cache_fixture.hpp"
#include "db/queries.hpp"
#include "db/search.hpp"

namespace qm::db {
namespace {

using testing::exec;
using testing::scalar;

constexpr SearchPlan k_plans[] = {SearchPlan::Candidates, SearchPlan::DateOrder, SearchPlan::RecentFirst};

// The search index must give exactly the rows of the LIKE scan, in its order, through inserts,
// body updates and deletions (cascades included), whichever plan reads them. Dates repeat and some
// are missing, so the order of equal and absent dates counts too.
TEST(SearchIndex, AgreesWithTheScanThroughEveryChange)
{
    testing::ScratchCache cache;
    auto& db = cache.connection();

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
        auto date = uid % 13 ? std::optional<std::int64_t>(uid / 4) : std::nullopt;
        ASSERT_TRUE(insert->execute(uid % 5 ? "INBOX" : "Old", uid, date, text(3), text(6)));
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
        // Pieces are of characters, not bytes; a word that is not UTF-8 is only scanned for.
        for (const char* word : {"\u03c2\u00fcb", "\u03bf\u03c2\u00fc", "\U0001F4E7ab", "b\U0001F4E7a", "ab\xff", "\"\"q"})
            queries.push_back({word});
        for (const auto& words : queries) {
            auto scanned = search_messages_by_scan(db, words);
            ASSERT_TRUE(scanned) << scanned.error().text();
            auto indexed = search_messages(db, words);
            ASSERT_TRUE(indexed) << indexed.error().text() << " " << words.front();
            EXPECT_EQ(*indexed, *scanned) << words.front();
            for (auto plan : k_plans) {
                auto planned = search_messages(db, words, plan);
                ASSERT_TRUE(planned) << planned.error().text();
                EXPECT_EQ(*planned, *scanned) << words.front() << " plan " << static_cast<int>(plan);
            }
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

// Every word LIKE finds in these texts, and words it finds nowhere, give the rows of the scan under
// every plan: words of one or two characters, at the end of a text or as the whole of one, in texts
// shorter than a piece, with LIKE's own characters, across kinds of white space, in upper case
// (LIKE ignores the case of ASCII letters only), repeated within a text, and in texts that are not
// well-formed UTF-8 or hold a NUL, which LIKE reads in its own way.
TEST(SearchIndex, FindsExactlyWhatLikeFinds)
{
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"", "x"},
        {"ab", "\u00e9"},
        {"\u00df", ""},
        {"re: quarterly report", "the quarterly reporter"},
        {"reportreport", "quarterlyreporter's notes"},
        {"50% of 100_000", "c:\\dir a\\b 5_0%%"},
        {"\u00fcmlaut stra\u00dfe", "\u03c3\u03bf\u03c2 \U0001F4E7mail \u4e2d\u6587\u5b57"},
        {"tab\tsep\nnl\u00a0nbsp\u2003em", "ideo\u3000graphic\u0085nel\u2028line"},
        {"a\u180eb mongolian", "zero\u200bwidth"},
        {"MiXeD CASE", "\u00dcber \u00fcber QUARTERLY"},
        {"bad \xff\xfe bytes \xc3( x", "stray \xa9 cut \xe2\x80"},
        {"overlong \xc0\xaf slash", "\xe0\x82\x85nel \xf0\x82\x80\x80sp"},
        {"nul\0hidden"s, "tail\0more"s},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "abababababababab"},
        {"zephyr", "ze phyr yr"},
        {"re: re: Offer offer", "offer OFFER offers of offer\u00e9 offer\u00e9 \xff\xffoffer \xff\xffoffer"},
    };
    testing::ScratchCache cache;
    auto& db = cache.connection();
    exec(db, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1)");
    for (std::uint32_t uid = 1; uid <= texts.size(); ++uid) {
        auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, "
                                 "search_body) VALUES ('a', 'INBOX', ?, 1, 0, ?, ?, ?)");
        ASSERT_TRUE(insert);
        const auto& [head, body] = texts[uid - 1];
        ASSERT_TRUE(insert->execute(uid, static_cast<std::int64_t>(uid % 4), head, body));
    }

    // Every piece of every text, split where search_words splits a query, up to nine characters.
    std::set<std::vector<std::string>> queries;
    std::vector<std::string> pieces;
    for (const auto& [head, body] : texts) {
        for (const auto& text : {head, body}) {
            for (const auto& word : search_words(text)) {
                for (std::size_t from = 0; from < word.size(); ++from) {
                    for (std::size_t length = 1; length <= 9 && from + length <= word.size(); ++length) {
                        pieces.push_back(word.substr(from, length));
                        queries.insert({pieces.back()});
                    }
                }
            }
        }
    }
    for (const char* absent : {"q", "zq", "\u00fc\u00df", "%_", "\\\\", "\ufffd\ufffd", "reporters", "quarterlyreport",
             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "hidden", "more", "\u180e", "Quarterly", "\u00fcBER", "\u00a9"})
        queries.insert({absent});
    queries.insert({"\ufffd"});
    queries.insert({"a b"}); // white space in a word given directly
    std::mt19937 random(3);
    for (int i = 0; i < 300; ++i)
        queries.insert({pieces[random() % pieces.size()], pieces[random() % pieces.size()]});

    int found = 0;
    for (const auto& words : queries) {
        auto scanned = search_messages_by_scan(db, words);
        ASSERT_TRUE(scanned) << scanned.error().text();
        found += !scanned->empty();
        auto chosen = search_messages(db, words);
        ASSERT_TRUE(chosen) << chosen.error().text() << " " << words.front();
        EXPECT_EQ(*chosen, *scanned) << words.front();
        for (auto plan : k_plans) {
            auto planned = search_messages(db, words, plan);
            ASSERT_TRUE(planned) << planned.error().text() << " " << words.front();
            EXPECT_EQ(*planned, *scanned) << words.front() << " plan " << static_cast<int>(plan);
        }
    }
    // The table is only worth its cases if most of them find rows.
    EXPECT_GT(found, static_cast<int>(queries.size()) / 2);
    exec(db, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
}

// How many rows hold the words' pieces chooses the plan, and how many of the newest rows hold the
// words decides how far it reads them; every plan, the chosen one and the forced ones, gives the
// rows of the scan in its order.
TEST(SearchPlan, TheRowsHoldingTheWordsChooseThePlan)
{
    struct Case {
        const char* name;
        int rows;
        std::function<bool(int)> holds; // row i (1-based, in insertion order) holds the words
        std::function<std::optional<std::int64_t>(int)> date;
        std::vector<std::string> words;
        SearchPlan chosen;
        const char* every_body = nullptr; // set: the body of every row, and no word in the heads
    };
    const int few = static_cast<int>(kSearchFewCandidates);
    auto ties = [](int i) { return i % 17 ? std::optional<std::int64_t>(i / 3) : std::nullopt; };
    const Case cases[] = {
        {"just few enough", 1000, [&](int i) { return i % 2 == 0 && i <= 2 * few; }, ties, {"quarterly"},
            SearchPlan::Candidates},
        // The newest rows give too few matches: the date index with the pieces takes over.
        {"one too many, spread out", 1000, [&](int i) { return i % 2 == 0 && i <= 2 * (few + 1); }, ties,
            {"quarterly"}, SearchPlan::RecentFirst},
        {"most rows", 1000, [](int i) { return i % 10 != 0; }, ties, {"quarterly"}, SearchPlan::RecentFirst},
        {"most rows, two words", 1000, [](int i) { return i % 10 != 0; }, ties, {"of", "quarterly"},
            SearchPlan::RecentFirst},
        {"multi-byte word in most rows", 1000, [](int i) { return i % 10 != 0; }, ties, {"gr\u00f6\u00dfe"},
            SearchPlan::RecentFirst},
        {"the newest rows hold none", 1000, [](int i) { return i <= 500; }, ties, {"quarterly"},
            SearchPlan::RecentFirst},
        {"the newest hundred hold it, the next rows not", 1000, [](int i) { return i > 880 || i < 300; }, ties,
            {"quarterly"}, SearchPlan::RecentFirst},
        // The newest date is shared by more rows than the limit.
        {"many rows of the newest date", 1000, [](int) { return true; },
            [](int i) { return std::optional<std::int64_t>(i / 400); }, {"quarterly"}, SearchPlan::RecentFirst},
        {"short word in most rows", 1000, [](int i) { return i % 10 != 0; }, ties, {"of"}, SearchPlan::RecentFirst},
        {"short multi-byte word in most rows", 1000, [](int i) { return i % 10 != 0; }, ties, {"\u00f6\u00df"},
            SearchPlan::RecentFirst},
        // Too few matches among the newest rows, or fewer rows than it takes: the scan.
        {"short word in few rows", 1000, [](int i) { return i % 10 == 0; }, ties, {"of"}, SearchPlan::RecentFirst},
        {"short word, half without date", 300, [](int i) { return i % 2 == 0; },
            [](int i) { return i % 4 ? std::optional<std::int64_t>(i / 5) : std::nullopt; }, {"of"},
            SearchPlan::RecentFirst},
        {"absent word", 1000, [](int) { return true; }, ties, {"zeppelin"}, SearchPlan::Candidates},
        // A word shorter than a piece: the newest rows tell first whether it is rare.
        {"absent short word", 1000, [](int) { return true; }, ties, {"zebra"}, SearchPlan::RecentFirst},
        // The trigrams of the word are in every row, the word itself in none: its pieces are not.
        {"trigrams without the word", 1000, [](int) { return true; }, ties, {"reporter"}, SearchPlan::Candidates,
            "quarterly report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchCache cache;
        auto& db = cache.connection();
        exec(db, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1); BEGIN");
        for (int i = 1; i <= c.rows; ++i) {
            auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, "
                                     "search_body) VALUES ('a', 'INBOX', ?, 1, 0, ?, ?, ?)");
            ASSERT_TRUE(insert);
            bool holds = c.holds(i);
            // Each row that holds the words holds them in its head or in its body.
            std::string head = holds && i % 3 == 0 ? "re: gr\u00f6\u00dfe of quarterly" : "re: notes";
            std::string body = holds && i % 3 != 0 ? "the gr\u00f6\u00dfe of the quarterly plan" : "see you";
            if (c.every_body) {
                head = "re: notes";
                body = c.every_body;
            }
            ASSERT_TRUE(insert->execute(static_cast<std::uint32_t>(i), c.date(i), head, body));
        }
        exec(db, "COMMIT");

        auto chosen = choose_search_plan(db, c.words);
        ASSERT_TRUE(chosen) << chosen.error().text();
        EXPECT_EQ(*chosen, c.chosen);
        auto scanned = search_messages_by_scan(db, c.words);
        ASSERT_TRUE(scanned) << scanned.error().text();
        auto found = search_messages(db, c.words);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, *scanned);
        for (auto plan : k_plans) {
            auto planned = search_messages(db, c.words, plan);
            ASSERT_TRUE(planned) << planned.error().text();
            EXPECT_EQ(*planned, *scanned) << "plan " << static_cast<int>(plan);
        }
    }
}

std::int64_t listed_unread_count(Connection& db, const std::string& account, const std::string& folder)
{
    return scalar<std::int64_t>(db, "SELECT COALESCE((SELECT unread FROM mailbox_unread WHERE account = '"
            + account + "' AND mailbox = '" + folder + "'), 0)");
}

std::string schema_of(Connection& db)
{
    auto statement = db.prepare("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL "
                                "ORDER BY name");
    EXPECT_TRUE(statement);
    auto lines = statement->query<std::string>([](const Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(lines);
    std::string out;
    for (const auto& line : *lines)
        out += line + "\n";
    return out;
}

// Deleting an account's or a folder's messages keeps the index exact on every path: a small part
// of the cache goes row by row; a large one sets the indexes and delete triggers aside and builds
// them again from the rows that stay, or simply empties the search index when none stays.
TEST(SearchIndex, StaysExactWhenMessagesAreDeletedInBulk)
{
    struct Case {
        int gone_inbox, gone_sent, kept;
        bool one_folder;
    };
    for (auto c : {Case {20, 10, 120, false}, Case {80, 40, 30, false}, Case {60, 30, 0, false},
             Case {20, 10, 120, true}, Case {80, 10, 30, true}, Case {60, 0, 0, true}}) {
        SCOPED_TRACE(::testing::Message() << c.gone_inbox << "/" << c.gone_sent << "/" << c.kept << " one folder "
                                        << c.one_folder);
        testing::ScratchCache cache;
        auto& db = cache.connection();
        const std::string schema = schema_of(db);
        exec(db, "INSERT INTO mailbox VALUES ('gone', 'INBOX', 1), ('gone', 'Sent', 1), ('kept', 'INBOX', 1); "
                 "INSERT INTO folder VALUES ('gone', 'INBOX', 'INBOX', NULL, 0, 0), ('kept', 'INBOX', 'INBOX', NULL, 0, 0)");
        auto fill = [&](const char* account, const char* folder, int count) {
            for (int uid = 1; uid <= count; ++uid) {
                auto insert = db.prepare("INSERT INTO message (account, mailbox, uid, size, unread, date, message_id, "
                                         "search_head, search_body, raw) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?)");
                ASSERT_TRUE(insert);
                std::string tag = folder;
                std::ranges::transform(tag, tag.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                auto body = std::string(uid % 2 ? "shared words " : "other text ") + account + " " + tag;
                std::optional<std::string> message_id;
                if (uid % 3)
                    message_id = std::to_string(uid) + "@" + account;
                std::optional<Bytes> raw;
                if (uid % 4)
                    raw = Bytes(100 * uid, 'r');
                ASSERT_TRUE(insert->execute(account, folder, uid, uid % 5 == 0, static_cast<std::int64_t>(uid),
                    message_id, "head", body, raw));
            }
        };
        fill("gone", "INBOX", c.gone_inbox);
        fill("gone", "Sent", c.gone_sent);
        fill("kept", "INBOX", c.kept);
        const auto sent_unread = scalar<std::int64_t>(db, "SELECT count(*) FROM message WHERE account = 'gone' "
                                                          "AND mailbox = 'Sent' AND unread");

        if (c.one_folder) {
            exec(db, "BEGIN IMMEDIATE");
            auto deleted = delete_message_rows(db, "gone", std::string("INBOX"));
            ASSERT_TRUE(deleted) << deleted.error().text();
            exec(db, "COMMIT");
            EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM message WHERE account = 'gone' AND mailbox = 'Sent'"),
                c.gone_sent);
            EXPECT_EQ(listed_unread_count(db, "gone", "Sent"), sent_unread);
            EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM mailbox WHERE account = 'gone'"), 2);
        } else {
            auto cleared = clear_account_cache(db, "gone");
            ASSERT_TRUE(cleared) << cleared.error().text();
            for (auto table : {"message", "mailbox", "folder", "mailbox_unread"})
                EXPECT_EQ(scalar<std::int64_t>(db, std::string("SELECT count(*) FROM ") + table + " WHERE account = 'gone'"), 0)
                    << table;
        }
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM message WHERE account = 'gone' AND mailbox = 'INBOX'"), 0);
        EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM message WHERE account = 'kept'"), c.kept);
        EXPECT_EQ(listed_unread_count(db, "kept", "INBOX"), c.kept / 5);
        // The set-aside indexes and triggers are back exactly, and agree with the rows.
        EXPECT_EQ(schema_of(db), schema);
        EXPECT_EQ(scalar<std::string>(db, "PRAGMA integrity_check"), "ok");
        exec(db, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
        for (const auto& words : {std::vector<std::string> {"shared"}, {"gone"}, {"kept"}, {"text", "kept"}, {"sent"}}) {
            auto indexed = search_messages(db, words);
            auto scanned = search_messages_by_scan(db, words);
            ASSERT_TRUE(indexed && scanned);
            EXPECT_EQ(*indexed, *scanned) << words.front();
        }
        EXPECT_TRUE(search_messages(db, {"inbox", "gone"})->empty());
        // The triggers work again: later changes still keep the index and the counts in step.
        exec(db, "DELETE FROM message WHERE uid % 3 = 0; UPDATE message SET unread = 1 WHERE uid % 7 = 0");
        exec(db, "INSERT OR IGNORE INTO mailbox VALUES ('gone', 'INBOX', 1)");
        fill("gone", "INBOX", 5);
        EXPECT_EQ(*search_messages(db, {"shared"}), *search_messages_by_scan(db, {"shared"}));
        EXPECT_EQ(*search_messages(db, {"gone", "inbox"}), *search_messages_by_scan(db, {"gone", "inbox"}));
        EXPECT_EQ(listed_unread_count(db, "kept", "INBOX"),
            scalar<std::int64_t>(db, "SELECT count(*) FROM message WHERE account = 'kept' AND unread"));
        exec(db, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
    }
}

} // namespace
} // namespace qm::db
