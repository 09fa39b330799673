/*
 * Runs header inserts and flag refreshes on a scratch cache and reads the message rows back with
 * SQL. insert_summaries adds rows or updates those already there, apply_flag_refresh then brings a
 * UID range in line with the server's answer, and changes queued by enqueue_change overrule the
 * server's read state in both. The order of the calls matters, because each step starts from the
 * rows and the queue that the one before left. The last test needs no cache: it joins several
 * FETCH replies of one message into one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/cache.hpp"
#include "db/cache_fixture.hpp"
#include "db/pending_changes.hpp"
#include "imap/fetch_merge.hpp"
#include "sync/mailbox_sync.hpp"

namespace qm::sync {
namespace {

// Subject, recipient and size are fixed, so a test can tell a value that came from the header from
// one that was already in the row.
imap::FetchedHeader header(std::uint32_t uid, std::optional<std::string> message_id, bool unread = true)
{
    imap::FetchedHeader h;
    h.summary.uid = uid;
    h.summary.subject = "Hello World";
    h.summary.to_display = "Ann";
    h.summary.unread = unread;
    h.summary.message_id = std::move(message_id);
    h.size = 42;
    return h;
}

TEST(MailboxStore, UpsertKeepsStoredFieldsAndMessageIds)
{
    db::testing::ScratchCache cache;
    auto& c = cache.connection();
    // The two rows differ in their Message-ID: '' means the message is known to have none, NULL
    // means nobody has looked yet. Only the second may be filled by an upsert.
    db::testing::exec(c, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                         "INSERT INTO message (account, mailbox, uid, subject, size, unread, message_id) VALUES"
                         " ('a', 'INBOX', 1, 'old', 1, 1, ''), ('a', 'INBOX', 2, 'old', 1, 1, NULL);");
    // Rows 1 and 2 exist, so they take the new read state but keep the subject 'old'. Row 3 is
    // new: its missing Message-ID is stored as '', and its search_head is the lowercased subject
    // followed by the recipient.
    auto stored = insert_summaries(c, "a", "INBOX", {header(1, "x@y", false), header(2, "z@y", false), header(3, std::nullopt)});
    ASSERT_TRUE(stored) << stored.error().text();
    using db::testing::scalar;
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id || '|' || subject || unread FROM message WHERE uid = 1"), "|old0");
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id || '|' || subject || unread FROM message WHERE uid = 2"), "z@y|old0");
    EXPECT_EQ(scalar<std::string>(c, "SELECT message_id || '|' || search_head || '|' || size FROM message WHERE uid = 3"),
        "|hello world ann|42");

    // Unchanged flags are not written; unreported rows of the range go.
    db::testing::exec(c, "CREATE TEMP TABLE writes (uid); CREATE TEMP TRIGGER count_writes AFTER UPDATE OF unread ON message "
                         "BEGIN INSERT INTO writes VALUES (NEW.uid); END;");
    // The trigger is created after the upsert, so it counts only writes of this refresh. UID 1 is
    // already read and is not written, 3 goes from unread to read, 2 lies in the range 1 to 3 but
    // is not reported and is deleted, and 9 has no row and gets none.
    auto applied = apply_flag_refresh(c, "a", "INBOX", 1, 3, {{1, false}, {3, false}, {9, true}}, {1, 3, 9});
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(scalar<std::string>(c, "SELECT group_concat(uid) FROM writes"), "3");
    EXPECT_EQ(scalar<std::string>(c, "SELECT group_concat(uid || ':' || unread) FROM message"), "1:0,3:0");
}

// Replies in UID order are matched by a walk, others by search: both give the same cache.
TEST(MailboxStore, FlagRefreshTakesRepliesInAnyOrder)
{
    const std::vector<FlagPair> in_order {{2, false}, {3, true}, {5, false}, {7, true}};
    const std::vector<std::uint32_t> reported_in_order {2, 3, 5, 7};
    for (bool reversed : {false, true}) {
        db::testing::ScratchCache cache;
        auto& c = cache.connection();
        // Rows 1, 4 and 6 are not in the reply and must go, which puts gaps before and between the
        // matches. Of the others, 2 turns read and 7 turns unread, while 3 and 5 already agree
        // with the server.
        db::testing::exec(c, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                             "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('a', 'INBOX', 1, 1, 1),"
                             " ('a', 'INBOX', 2, 1, 1), ('a', 'INBOX', 3, 1, 1), ('a', 'INBOX', 4, 1, 0),"
                             " ('a', 'INBOX', 5, 1, 0), ('a', 'INBOX', 6, 1, 1), ('a', 'INBOX', 7, 1, 0);");
        auto pairs = in_order;
        auto reported = reported_in_order;
        if (reversed) {
            // Both lists are turned round together, so they still describe the same reply.
            std::ranges::reverse(pairs);
            std::ranges::reverse(reported);
        }
        auto applied = apply_flag_refresh(c, "a", "INBOX", 1, 7, pairs, reported);
        ASSERT_TRUE(applied) << applied.error().text();
        EXPECT_EQ(db::testing::scalar<std::string>(c, "SELECT group_concat(uid || ':' || unread) FROM message"),
            "2:0,3:1,5:0,7:1")
            << (reversed ? "reversed" : "in order");
    }
}

// What the user changed and the server does not have yet outlives every synchronisation; a
// message the server no longer has takes its change with it.
TEST(MailboxStore, SynchronisationKeepsQueuedReadStates)
{
    db::testing::ScratchCache cache;
    auto& c = cache.connection();
    using db::testing::scalar;
    const auto states = [&c] { return scalar<std::string>(c, "SELECT group_concat(uid || ':' || unread) FROM message"); };
    // Lists the queue in the order of its ids, with a star for a change to the whole folder:
    // "*5:1" adds the flag to everything up to UID 5. COALESCE turns the NULL of an empty queue
    // into an empty string.
    const auto queued = [&c] {
        return scalar<std::string>(c, "SELECT COALESCE(group_concat(CASE WHEN whole_folder THEN '*' ELSE '' END || uid || ':' || adds), '') "
                                      "FROM (SELECT whole_folder, uid, adds FROM pending_change ORDER BY id)");
    };
    db::testing::exec(c, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                         "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('a', 'INBOX', 1, 1, 0),"
                         " ('a', 'INBOX', 2, 1, 1), ('a', 'INBOX', 3, 1, 1), ('a', 'INBOX', 4, 1, 0);");
    // The flag is the opposite of the unread column: adding \Seen goes with unread 0, removing it
    // with unread 1.
    const auto seen = [](std::uint32_t uid, bool adds) { return db::FlagChange {false, uid, "\\Seen", adds}; };
    for (auto [uid, adds] : {std::pair {1u, true}, {2u, false}, {4u, true}, {5u, true}})
        ASSERT_TRUE(db::enqueue_change(c, "a", "INBOX", seen(uid, adds)));

    // The server still has 1 unread and 2 read; 4 is gone from it.
    ASSERT_TRUE(apply_flag_refresh(c, "a", "INBOX", 1, 4, {{1, true}, {2, false}, {3, false}}, {1, 2, 3}));
    // For 1 and 2 the queued change wins over the server's answer. Nothing is queued for 3, so it
    // follows the server and turns read.
    EXPECT_EQ(states(), "1:0,2:1,3:0");
    // The change for 4 went with its row. The one for 5 has no row either, but 5 lies outside the
    // refreshed range 1 to 4, so its absence proves nothing and the change stays.
    EXPECT_EQ(queued(), "1:1,2:0,5:1");
    // New headers: 5 was marked read before it was cached; 1 comes again with the server's state.
    ASSERT_TRUE(insert_summaries(c, "a", "INBOX", {header(1, "", true), header(5, "", true), header(6, "", true)}));
    EXPECT_EQ(states(), "1:0,2:1,3:0,5:0,6:1");

    // The folder marked read up to 5: those stay read, 6 and later keep the server's state.
    db::testing::exec(c, "UPDATE message SET unread = 0 WHERE uid <= 5");
    ASSERT_TRUE(db::enqueue_change(c, "a", "INBOX", {true, 5, "\\Seen", true}));
    // The change to the whole folder covers the single ones for 1, 2 and 5 and takes their place,
    // even the one for 2 that pointed the other way.
    EXPECT_EQ(queued(), "*5:1");
    ASSERT_TRUE(insert_summaries(c, "a", "INBOX", {header(7, "", true)}));
    // The server calls 1, 2, 3 and 5 unread, but the queued "*5:1" keeps them read. Above 5 the
    // server decides: 6 turns read and 7 stays unread.
    ASSERT_TRUE(apply_flag_refresh(c, "a", "INBOX", 1, 7, {{1, true}, {2, true}, {3, true}, {5, true}, {6, false}, {7, true}},
        {1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(states(), "1:0,2:0,3:0,5:0,6:0,7:1");
}

TEST(FetchMerge, JoinsTheRepliesOfOneMessage)
{
    // Replies belong together by sequence number, not by UID or position: c has no UID and comes
    // after b, yet joins a. Its flags replace the empty list of a, and a's UID is kept.
    imap::FetchData a {.sequence = 4, .uid = 9, .flags = std::vector<std::string> {}};
    imap::FetchData b {.sequence = 5, .flags = std::vector<std::string> {"\\Seen"}};
    imap::FetchData c {.sequence = 4, .flags = std::vector<std::string> {"\\Seen"}, .size = 3, .header = "H"};
    auto merged = imap::merge_fetch_replies({a, b, c});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].uid, 9u);
    EXPECT_EQ(merged[0].flags, std::vector<std::string> {"\\Seen"});
    EXPECT_EQ(merged[0].header, "H");
    EXPECT_EQ(merged[0].size, 3u);
    EXPECT_EQ(merged[1].sequence, 5u);

    // The small form for flag refreshes joins the same way.
    std::vector<imap::FlagReply> flags;
    for (const auto& reply : {a, b, c})
        flags.push_back(imap::flag_reply(reply));
    auto joined = imap::merge_flag_replies(flags);
    EXPECT_EQ(joined, (std::vector<imap::FlagReply> {{4, 9, true}, {5, std::nullopt, true}}));
    // Without a FLAGS item the state is unknown, which must not be taken for unread.
    EXPECT_EQ(imap::flag_reply({.sequence = 1, .uid = 2}).seen, std::nullopt);
}

} // namespace
} // namespace qm::sync
