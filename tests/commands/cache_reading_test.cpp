/*
 * Runs the commands that read the local cache (folder list, message list, search, lookup by
 * Message-ID, notification target) and checks the envelopes they answer with. Each test seeds rows
 * through SQL into the same pool the commands read from, then sends a command by name and waits
 * for its answer. Many expectations compare the raw JSON text, so field order and the difference
 * between null and an empty string are pinned as well. The splitting of a search query into LIKE
 * patterns is also tested on its own, without a database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/dispatcher.hpp"
#include "db/cache.hpp"
#include "db/search.hpp"
#include "state/app_state.hpp"
#include "support/cache_sql.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

namespace {

// The commands over a migrated cache, seeded through SQL.
class CacheReading : public ::testing::Test {
protected:
    // Opening through open_cache_pool gives the tables that the tests fill. The state must be
    // managed before sql() or a command can reach the pool.
    void SetUp() override
    {
        auto pool = qm::db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        app->manage(std::make_shared<qm::AppState>(std::move(*pool)));
    }

    void sql(const std::string& text) { qm::test::sql(app->state()->pool, text); }

    // Returns the envelope as unparsed text, so that tests can compare it byte for byte. After a
    // timeout the test is marked failed and the result is an empty string.
    std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object())
    {
        // Shared with the responder, so an answer arriving after the timeout does not touch a dead
        // promise.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        qm::commands::Invocation invocation {name, std::move(args), app,
            qm::commands::Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
        EXPECT_TRUE(qm::commands::invoke_handler(invocation)) << name;
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            return {};
        }
        return future.get();
    }

    // The UIDs of a message list answer, in order.
    std::vector<std::uint32_t> uids(const std::string& envelope)
    {
        std::vector<std::uint32_t> out;
        // The parsed document needs a name of its own because at() returns a reference into it. An
        // envelope without "ok" makes at() throw, which gtest reports as a failure.
        auto parsed = nlohmann::json::parse(envelope);
        for (const auto& m : parsed.at("ok"))
            out.push_back(m.at("uid").get<std::uint32_t>());
        return out;
    }

    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    qm::AppHandle app = ports.make_app({"quillmere"});
};

// The accounts are deliberately not in alphabetical order, so that stored order and sorted order
// can be told apart. The account none@x gets no folders and must add nothing to the list.
constexpr const char* k_accounts = R"([{"email":"b@x","imap_host":"i","imap_port":993,"smtp_host":"s"},
    {"email":"a@x","imap_host":"i","imap_port":993,"smtp_host":"s"},
    {"email":"none@x","imap_host":"i","imap_port":993,"smtp_host":"s"}])";

TEST_F(CacheReading, ListFoldersGoesAccountByAccountInStoredOrder)
{
    // No accounts file exists yet, which counts as no accounts and not as an error.
    EXPECT_EQ(call("list_folders"), R"({"ok":[]})");
    xdg.write_config("accounts.json", k_accounts);
    // The last folder column is the position within the account, and the rows are inserted out of
    // that order. The folder of gone@x belongs to no configured account, so it must not show up.
    sql("INSERT INTO folder VALUES ('a@x', 'INBOX', 'Inbox', 'inbox', 0, 0), ('b@x', 'Z', 'Z', NULL, 0, 1),"
        " ('b@x', 'INBOX', 'Inbox', 'inbox', 0, 0), ('b@x', 'Z/y', 'y', NULL, 1, 2), ('gone@x', 'INBOX', 'Inbox', 'inbox', 0, 0);"
        "INSERT INTO mailbox VALUES ('b@x', 'Z', 1);"
        "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('b@x', 'Z', 1, 1, 1), ('b@x', 'Z', 2, 1, 1),"
        " ('b@x', 'Z', 3, 1, 0);");
    // Z has three messages, two of them unread, hence 2. Folders without messages, or even without
    // a mailbox row, count 0.
    EXPECT_EQ(call("list_folders"),
        R"({"ok":[{"account":"b@x","name":"INBOX","display":"Inbox","role":"inbox","depth":0,"unread":0},)"
        R"({"account":"b@x","name":"Z","display":"Z","role":null,"depth":0,"unread":2},)"
        R"({"account":"b@x","name":"Z/y","display":"y","role":null,"depth":1,"unread":0},)"
        R"({"account":"a@x","name":"INBOX","display":"Inbox","role":"inbox","depth":0,"unread":0}]})");

    // A broken accounts file has to give an error; an empty list would look as if the user had no
    // folders.
    xdg.write_config("accounts.json", "{");
    auto answer = nlohmann::json::parse(call("list_folders"));
    EXPECT_EQ(answer.at("err").at("kind"), "other");
}

TEST_F(CacheReading, ListCachedGivesTheNewest500AndNullForAbsentFields)
{
    // The recursive query makes UIDs 1 to 501, one more than the list may hold. UID 501 gets all
    // optional fields filled; UID 500 gets just an empty message_id.
    sql("INSERT INTO mailbox VALUES ('a@x', 'INBOX', 1);"
        "WITH RECURSIVE n(uid) AS (SELECT 1 UNION ALL SELECT uid + 1 FROM n WHERE uid < 501)"
        "  INSERT INTO message (account, mailbox, uid, size, unread) SELECT 'a@x', 'INBOX', uid, 1, 0 FROM n;"
        "UPDATE message SET from_name = '', from_address = 'f@x', to_display = 'T', subject = 'S', date = -86400,"
        " unread = 1, message_id = 'id@x' WHERE uid = 501;"
        "UPDATE message SET message_id = '' WHERE uid = 500;");
    auto answer = call("list_cached", {{"account", "a@x"}, {"folder", "INBOX"}});
    auto list = uids(answer);
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front(), 501u);
    // The newest 500 of 501 run from UID 501 down to 2, so UID 1 is the one cut off.
    EXPECT_EQ(list.back(), 2u);
    // Empty and absent differ by field: an empty from_name stays "", while the empty message_id of
    // UID 500 comes out as null. A date before 1970 keeps its minus sign.
    EXPECT_TRUE(answer.starts_with(
        R"({"ok":[{"account":"a@x","folder":"INBOX","uid":501,"fromName":"","fromAddress":"f@x","toDisplay":"T","subject":"S","date":-86400,"unread":true,"messageId":"id@x"},)"
        R"({"account":"a@x","folder":"INBOX","uid":500,"fromName":null,"fromAddress":null,"toDisplay":null,"subject":null,"date":null,"unread":false,"messageId":null},)"))
        << answer.substr(0, 400);

    // An unknown folder or account is an empty list, not an error. Leaving the folder argument out
    // is refused.
    EXPECT_EQ(call("list_cached", {{"account", "a@x"}, {"folder", "Nope"}}), R"({"ok":[]})");
    EXPECT_EQ(call("list_cached", {{"account", "nobody"}, {"folder", "INBOX"}}), R"({"ok":[]})");
    EXPECT_TRUE(call("list_cached", {{"account", "a@x"}}).starts_with(R"({"refused":"invalid args `folder`)"));
}

TEST(SearchTerms, SplitAtWhiteSpaceAndEscapeLikeCharacters)
{
    // Each word is wrapped in % so that LIKE finds it anywhere, and %, _ and the backslash get a
    // backslash in front so that they match themselves. For example, 50% becomes %50\%%. When
    // editing the white space case, mind that \x takes in all hex digits that follow, so the
    // letter after such an escape must not be a to f.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"a  b", {"%a%", "%b%"}},
        {" one ", {"%one%"}},
        // Every White_Space character splits; U+200B and U+180E are not White_Space.
        {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k\x0bl\x0cm\rn",
            {"%a%", "%b%", "%c%", "%d%", "%e%", "%f%", "%g%", "%h%", "%i%", "%j%", "%k%", "%l%", "%m%", "%n%"}},
        {"x\u200by\u180ez", {"%x\u200by\u180ez%"}},
        {"50%", {"%50\\%%"}},
        {"a_b", {"%a\\_b%"}},
        {"a\\b", {"%a\\\\b%"}},
        {"\\%_", {"%\\\\\\%\\_%"}},
    };
    for (const auto& [query, terms] : cases)
        EXPECT_EQ(qm::db::search_terms(query), terms) << query;
}

TEST_F(CacheReading, SearchMatchesEveryWordLiterallyInHeadOrBody)
{
    // UIDs 1 to 4 test word matching and date order. The pairs 10 and 11, 12 and 13, 14 and 15
    // differ just where an unescaped special character would go wrong.
    sql("INSERT INTO mailbox VALUES ('a@x', 'INBOX', 1), ('b@x', 'Trash', 1);"
        "INSERT INTO message (account, mailbox, uid, size, unread, date, search_head, search_body) VALUES"
        " ('a@x', 'INBOX', 1, 1, 0, 100, 'quarterly report', 'numbers inside'),"
        " ('a@x', 'INBOX', 2, 1, 0, 300, 'quarterly plan', ''),"
        " ('b@x', 'Trash', 3, 1, 0, 200, 'report', 'quarterly'),"
        " ('a@x', 'INBOX', 4, 1, 0, NULL, 'quarterly report undated', ''),"
        " ('a@x', 'INBOX', 10, 1, 0, 1, 'up 50% today', ''),"
        " ('a@x', 'INBOX', 11, 1, 0, 2, 'up 500 today', ''),"
        " ('a@x', 'INBOX', 12, 1, 0, 3, 'file a_b here', ''),"
        " ('a@x', 'INBOX', 13, 1, 0, 4, 'file axb here', ''),"
        " ('a@x', 'INBOX', 14, 1, 0, 5, 'path c:\\dir', ''),"
        " ('a@x', 'INBOX', 15, 1, 0, 6, 'path c:/dir', '');");
    // Case and the double space do not matter. UID 3 has one word in its head and the other in its
    // body, UID 2 lacks "report", and the undated UID 4 comes last.
    EXPECT_EQ(uids(call("search_messages", {{"query", "QUARTERLY  Report"}})), (std::vector<std::uint32_t> {3, 1, 4}));
    EXPECT_EQ(uids(call("search_messages", {{"query", "quarterly"}})), (std::vector<std::uint32_t> {2, 3, 1, 4}));
    // Unescaped, the percent sign would be a wildcard and also find "up 500 today".
    EXPECT_EQ(uids(call("search_messages", {{"query", "50%"}})), (std::vector<std::uint32_t> {10}));
    // Unescaped, the underscore would stand for one character and also find "axb".
    EXPECT_EQ(uids(call("search_messages", {{"query", "a_b"}})), (std::vector<std::uint32_t> {12}));
    EXPECT_EQ(uids(call("search_messages", {{"query", "c:\\dir"}})), (std::vector<std::uint32_t> {14}));
    // U+0085 splits the query in two, and the words need not appear in the order typed.
    EXPECT_EQ(uids(call("search_messages", {{"query", "today\u0085up"}})), (std::vector<std::uint32_t> {11, 10}));
    EXPECT_EQ(call("search_messages", {{"query", "nothing-like-this"}}), R"({"ok":[]})");
}

TEST_F(CacheReading, SearchIsCappedAt200)
{
    // Each date equals its UID, so newest first means highest UID first: a cap of 200 on 250 hits
    // ends at UID 51.
    sql("INSERT INTO mailbox VALUES ('a@x', 'INBOX', 1);"
        "WITH RECURSIVE n(uid) AS (SELECT 1 UNION ALL SELECT uid + 1 FROM n WHERE uid < 250)"
        "  INSERT INTO message (account, mailbox, uid, size, unread, date, search_head)"
        "  SELECT 'a@x', 'INBOX', uid, 1, 0, uid, 'hit' FROM n;");
    auto list = uids(call("search_messages", {{"query", "hit"}}));
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front(), 250u);
    EXPECT_EQ(list.back(), 51u);
}

TEST_F(CacheReading, EmptyQueriesAndIdsNeverTouchTheDatabase)
{
    // With the table gone, a query on it fails. An "ok" answer below therefore shows that the
    // command returned without looking for messages.
    sql("DROP TABLE message");
    // U+3000 is white space too, so the last query has no words either.
    for (const char* query : {"", "   ", "\u3000\t"})
        EXPECT_EQ(call("search_messages", {{"query", query}}), R"({"ok":[]})") << query;
    // Spaces and angle brackets are stripped from the id, which leaves nothing to look up.
    for (const char* id : {"", "  ", "<>", " <> ", "<<>>"})
        EXPECT_EQ(call("find_message", {{"messageId", id}}), R"({"ok":null})") << id;
    // The counter-check: real input does reach the missing table and comes back as a cache error.
    auto failed = nlohmann::json::parse(call("search_messages", {{"query", "x"}}));
    EXPECT_TRUE(failed.at("err").at("message").get<std::string>().starts_with("cache: ")) << failed;
    failed = nlohmann::json::parse(call("find_message", {{"messageId", "x"}}));
    EXPECT_TRUE(failed.at("err").at("message").get<std::string>().starts_with("cache: ")) << failed;
}

TEST_F(CacheReading, FindMessagePrefersCopiesOutsideTrashAndJunk)
{
    // For m@x the INBOX copy is the oldest, dated 100 against 900 and 950, so it can win by its
    // folder's role but not by date.
    sql("INSERT INTO folder VALUES ('a@x', 'Trash', 'Trash', 'trash', 0, 5), ('a@x', 'INBOX', 'Inbox', 'inbox', 0, 0),"
        " ('a@x', 'Spam', 'Spam', 'junk', 0, 4);"
        "INSERT INTO mailbox VALUES ('a@x', 'INBOX', 1), ('a@x', 'Trash', 1), ('a@x', 'Spam', 1), ('a@x', 'Unlisted', 1);"
        "INSERT INTO message (account, mailbox, uid, size, unread, date, message_id) VALUES"
        " ('a@x', 'Trash', 1, 1, 0, 900, 'm@x'), ('a@x', 'INBOX', 2, 1, 0, 100, 'm@x'), ('a@x', 'Spam', 3, 1, 0, 950, 'm@x'),"
        " ('a@x', 'Trash', 4, 1, 0, 900, 'j@x'), ('a@x', 'Unlisted', 5, 1, 0, NULL, 'j@x'),"
        " ('a@x', 'INBOX', 6, 1, 0, 5, '');");
    // Message-IDs are cached without brackets, so the spellings with spaces and one or two pairs
    // of brackets must find the same row.
    for (const char* id : {"m@x", "  <m@x>  ", "<<m@x>>"}) {
        auto answer = nlohmann::json::parse(call("find_message", {{"messageId", id}}));
        EXPECT_EQ(answer.at("ok").at("uid"), 2) << id;
        EXPECT_EQ(answer.at("ok").at("messageId"), "m@x");
    }
    // A copy in a folder without a folder row stays in the first group, undated as it is.
    EXPECT_EQ(nlohmann::json::parse(call("find_message", {{"messageId", "j@x"}})).at("ok").at("uid"), 5);
    // An id that is not in the cache is a normal answer of null, not an error.
    EXPECT_EQ(call("find_message", {{"messageId", "other@x"}}), R"({"ok":null})");
}

TEST_F(CacheReading, NotificationTargetIsAlwaysNullWithinTheI32Range)
{
    // Zero, minus one and both ends of the signed 32-bit range are accepted.
    for (long long id : {0LL, -1LL, 2147483647LL, -2147483648LL})
        EXPECT_EQ(call("notification_target", {{"id", id}}), R"({"ok":null})") << id;
    // One above the largest value is refused while the arguments are read, and so is a number sent
    // as a string.
    EXPECT_TRUE(call("notification_target", {{"id", 2147483648LL}}).starts_with(R"({"refused":"invalid args `id`)"));
    EXPECT_TRUE(call("notification_target", {{"id", "1"}}).starts_with(R"({"refused":"invalid args `id`)"));
}

} // namespace
