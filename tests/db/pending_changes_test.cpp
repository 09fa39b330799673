/*
 * Checks how queued flag changes replace one another and when they are dropped. Changes go in
 * through enqueue_change and come back through pending_changes, and queue_text turns them into one
 * short string, so that a single comparison covers content and order. The first test looks at how
 * later changes override earlier ones, the second at what removes entries from the queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/cache_fixture.hpp"
#include "db/pending_changes.hpp"
#include "db/queries.hpp"

namespace qm::db {
namespace {

// The members are whole_folder, uid, flag and adds, in that order. With whole_folder set, the UID
// is an inclusive upper bound, and no UID means no bound.
FlagChange seen(std::uint32_t uid, bool adds = true) { return {false, uid, "\\Seen", adds}; }
FlagChange answered(std::uint32_t uid) { return {false, uid, "\\Answered", true}; }
FlagChange all_seen(std::optional<std::uint32_t> up_to) { return {true, up_to, "\\Seen", true}; }

// The queue as "folder:change" items, oldest first: "+7" or "-7" for one message's \Seen, "A7"
// for its \Answered, "*7" (or "*") for the folder's \Seen up to a UID (or all).
std::string queue_text(Connection& c, const std::string& account)
{
    // The limit is far above what the tests queue, so the text shows the complete queue.
    auto changes = pending_changes(c, account, 1000);
    EXPECT_TRUE(changes) << changes.error().text();
    std::string out;
    // If the query failed, the expectation above has already reported it and the loop runs over an
    // empty list.
    for (const auto& pending : changes.value_or(std::vector<PendingChange> {})) {
        const auto& change = pending.change;
        if (!out.empty())
            out += ' ';
        out += pending.folder + ':';
        if (change.whole_folder)
            out += '*' + (change.uid ? std::to_string(*change.uid) : "");
        else
            out += (change.flag == "\\Answered" ? "A" : change.adds ? "+" : "-") + std::to_string(*change.uid);
    }
    return out;
}

TEST(PendingChanges, EachMessageKeepsItsLastStateInTheOrderOfTheLastChange)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, FlagChange>> changes;
        std::string queue;
    };
    // The last case, step by step: "*" removes -12; -9 is queued after it and removed by "*20";
    // +25 lies above 20 and stays; "*9" covers neither 25 nor the wider "*" and "*20", so it is
    // simply added at the end.
    const std::vector<Case> cases {
        {"read then unread: only the last, at its place", {{"I", seen(1)}, {"I", seen(2)}, {"I", seen(1, false)}}, "I:+2 I:-1"},
        {"other flags and folders stay apart", {{"I", seen(1)}, {"I", answered(1)}, {"S", seen(1, false)}, {"I", seen(1, false)}},
            "I:A1 S:-1 I:-1"},
        {"a folder-wide change decides the earlier ones of its flag",
            {{"I", seen(1, false)}, {"I", answered(2)}, {"S", seen(3)}, {"I", all_seen(9)}}, "I:A2 S:+3 I:*9"},
        {"a message changed after the folder-wide one comes after it", {{"I", all_seen(std::nullopt)}, {"I", seen(4, false)}},
            "I:* I:-4"},
        {"a bounded folder-wide change leaves what lies above its bound",
            {{"I", seen(12, false)}, {"I", all_seen(std::nullopt)}, {"I", seen(9, false)}, {"I", all_seen(20)}, {"I", seen(25)},
                {"I", all_seen(9)}},
            "I:* I:*20 I:+25 I:*9"},
    };
    for (const auto& c : cases) {
        // Each case gets its own cache, so no change is carried over from the case before.
        testing::ScratchCache cache;
        for (const auto& [folder, change] : c.changes)
            ASSERT_TRUE(enqueue_change(cache.connection(), "a", folder, change)) << c.name;
        EXPECT_EQ(queue_text(cache.connection(), "a"), c.queue) << c.name;
    }
}

TEST(PendingChanges, GoWithTheirFolderAccountOrMessage)
{
    testing::ScratchCache cache;
    auto& c = cache.connection();
    testing::exec(c, "INSERT INTO mailbox VALUES ('a', 'I', 1), ('a', 'S', 1), ('b', 'I', 1);"
                     "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('a', 'I', 1, 1, 0), ('a', 'I', 2, 1, 0);");
    // Folder "I" exists in both accounts and UID 1 occurs in three places, so a removal that
    // ignored account, folder or UID would take too much.
    for (auto [account, folder, uid] : {std::tuple {"a", "I", 1u}, {"a", "I", 2u}, {"a", "S", 1u}, {"b", "I", 1u}})
        ASSERT_TRUE(enqueue_change(c, account, folder, seen(uid)));

    // The message removed from the cache takes its change; the others stay.
    ASSERT_TRUE(drop_message_changes(c, "a", "I", 2));
    EXPECT_EQ(queue_text(c, "a"), "I:+1 S:+1");
    // A folder whose cached copy goes (renumbered, gone from the server) takes its changes.
    testing::exec(c, "DELETE FROM mailbox WHERE account = 'a' AND name = 'S'");
    EXPECT_EQ(queue_text(c, "a"), "I:+1");
    // Clearing an account's cache drops its queue, and only its.
    ASSERT_TRUE(clear_account_cache(c, "a"));
    EXPECT_EQ(queue_text(c, "a"), "");
    // Account b's change has the same folder and UID as one of a's and must outlast all three
    // removals.
    EXPECT_EQ(queue_text(c, "b"), "I:+1");
}

} // namespace
} // namespace qm::db
