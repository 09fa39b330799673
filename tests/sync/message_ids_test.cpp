/*
 * Fills in missing Message-IDs from the raw messages that the cache already holds, without any
 * server. The tests go from a single round, through the loop that repeats rounds until none is
 * left, to the startup run that also reports to the app. The fixture gives the app and the test
 * the same cache file, so rows prepared through with_connection are what the startup run finds,
 * and its events arrive in the fake ports.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "db/cache.hpp"
#include "db/cache_fixture.hpp"
#include "support/fake_ports.hpp"
#include "sync/message_ids.hpp"

namespace qm::sync {
namespace {

using db::testing::exec;
using db::testing::scalar;

class MessageIdBackfill : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pool = db::open_cache_pool(m_dir.path() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        m_app = m_ports.make_app({"quillmere"});
        // The app gets its copy of the pool first, since the next statement moves the pool into
        // the fixture.
        m_app->manage(std::make_shared<AppState>(*pool));
        m_pool.emplace(std::move(*pool));
        with_connection([](db::Connection& c) { exec(c, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1), ('b', 'Box', 1);"); });
    }

    // The lease lasts only for the call, so fn must not keep the connection. A failed ASSERT in
    // here or in fn leaves only that function: the test itself goes on.
    template <class F>
    void with_connection(F fn)
    {
        auto lease = m_pool->acquire();
        ASSERT_TRUE(lease);
        fn(**lease);
    }

    // Rows 1..count of ('a', 'INBOX') with a raw message that carries "<id{n}@x>", no known
    // Message-ID, and the body downloaded.
    void add_raw_rows(int count)
    {
        with_connection([&](db::Connection& c) {
            // Row 2, for example, gets the headers "Subject: s2" and "Message-ID: <id2@x>", an
            // empty line and the body "b". The count must be at least 1, because the recursion
            // starts with row 1 whatever the limit is.
            exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") "
                    "INSERT INTO message (account, mailbox, uid, size, unread, raw) SELECT 'a', 'INBOX', i, 1, 1, "
                    "CAST('Subject: s' || char(13, 10) || 'Message-ID: <id' || i || '@x>' || char(13, 10, 13, 10) || 'b' AS BLOB) FROM n");
        });
    }

    std::int64_t count(const std::string& where)
    {
        // No COUNT gives -1, so a lease that failed cannot pass for an empty result.
        std::int64_t n = -1;
        with_connection([&](db::Connection& c) { n = scalar<std::int64_t>(c, "SELECT COUNT(*) FROM message WHERE " + where); });
        return n;
    }

    db::testing::TempDir m_dir;
    test::FakePorts m_ports;
    AppHandle m_app;
    std::optional<db::Pool> m_pool;
};

TEST_F(MessageIdBackfill, RoundsOf200UntilNoneIsLeftThenOneMailChanged)
{
    add_raw_rows(450);
    with_connection([](db::Connection& c) {
        std::vector<std::uint64_t> rounds;
        for (int i = 0; i < 4; ++i) {
            auto round = backfill_message_ids_round(c);
            ASSERT_TRUE(round) << round.error().text();
            rounds.push_back(*round);
        }
        // 450 rows make two full rounds and one of 50. The 0 of the fourth is how a caller learns
        // that nothing is left.
        EXPECT_EQ(rounds, (std::vector<std::uint64_t> {200, 200, 50, 0}));
    });
    // The ID is stored without its angle brackets: "<id7@x>" becomes "id7@x".
    EXPECT_EQ(count("message_id = 'id' || uid || '@x'"), 450);

    with_connection([](db::Connection& c) { exec(c, "UPDATE message SET message_id = NULL"); });
    auto filled = async::block_on(backfill_message_ids(*m_pool));
    ASSERT_TRUE(filled) << filled.error().text();
    EXPECT_EQ(*filled, 450u);

    with_connection([](db::Connection& c) { exec(c, "UPDATE message SET message_id = NULL"); });
    async::block_on(backfill_on_startup(m_app));
    // The 450 rows take three rounds, yet the app hears of them once, after the work and not per
    // round.
    EXPECT_EQ(m_ports.events.taken(), (std::vector<std::pair<std::string, std::string>> {{"mail-changed", "null"}}));
    EXPECT_EQ(count("message_id IS NULL"), 0);

    // Nothing left to fill: no event.
    async::block_on(backfill_on_startup(m_app));
    EXPECT_TRUE(m_ports.events.taken().empty());
}

TEST_F(MessageIdBackfill, WhatEachRowGets)
{
    with_connection([](db::Connection& c) {
        exec(c, "INSERT INTO message (account, mailbox, uid, size, unread, raw, message_id) VALUES"
                " ('a', 'INBOX', 1, 1, 1, CAST('Subject: none' || char(10, 10) || 'b' AS BLOB), NULL),"
                " ('a', 'INBOX', 2, 1, 1, CAST('Message-ID: <first@x>' || char(10) || 'Message-ID: <second@x>'"
                "   || char(10, 10) || 'b' AS BLOB), NULL),"
                " ('a', 'INBOX', 3, 1, 1, CAST('not a message' AS BLOB), NULL),"
                " ('a', 'INBOX', 4, 1, 1, NULL, NULL),"
                " ('a', 'INBOX', 5, 1, 1, CAST('Message-ID: <new@x>' || char(10, 10) AS BLOB), 'kept@x'),"
                " ('b', 'Box', 1, 1, 1, CAST('Message-ID: <other@x>' || char(10, 10) AS BLOB), NULL)");
    });
    auto filled = async::block_on(backfill_message_ids(*m_pool));
    ASSERT_TRUE(filled) << filled.error().text();
    // Rows 1, 2 and 3 of account a and the one of b count. Row 4 has no raw message to read and
    // stays NULL, and row 5 already had an ID. Rows 1 and 3 get '', which marks them as looked at:
    // left NULL, they would be picked again in every round and the loop would not end.
    EXPECT_EQ(*filled, 4u);
    with_connection([](db::Connection& c) {
        // Row 2 shows that the last of two Message-ID headers wins.
        EXPECT_EQ(scalar<std::string>(c, "SELECT group_concat(account || mailbox || uid || '=' || COALESCE(message_id, 'NULL'), ' ') "
                                         "FROM (SELECT * FROM message ORDER BY account, uid)"),
            "aINBOX1= aINBOX2=second@x aINBOX3= aINBOX4=NULL aINBOX5=kept@x bBox1=other@x");

        // set_message_id itself: a row that is gone is no error.
        auto set = set_message_id(c, "a", "INBOX", {{4, "four@x"}, {77, "gone@x"}, {1, std::nullopt}});
        ASSERT_TRUE(set) << set.error().text();
        EXPECT_EQ(scalar<std::string>(c, "SELECT message_id FROM message WHERE account = 'a' AND uid = 4"), "four@x");
    });
}

TEST_F(MessageIdBackfill, AFailureIsOneLineAndNoEvent)
{
    add_raw_rows(3);
    with_connection([](db::Connection& c) { exec(c, "DROP TABLE message"); });
    std::ostringstream captured;
    // The old buffer has to be put back before captured is destroyed, or std::cerr would write to
    // a stream that is gone.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    async::block_on(backfill_on_startup(m_app));
    std::cerr.rdbuf(old);
    // Comparing the whole output also proves that nothing else was printed.
    EXPECT_EQ(captured.str(), "Message-ID backfill failed: cache: no such table: message\n");
    EXPECT_TRUE(m_ports.events.taken().empty());
}

} // namespace
} // namespace qm::sync
