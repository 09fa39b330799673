// Folder lists and folder synchronisation against the Dovecot that tests/support/dovecot-fixture
// starts for this program. Mail is put in place, changed and removed "by another client" with
// doveadm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "core/async/task.hpp"
#include "db/cache.hpp"
#include "imap/commands.hpp"
#include "imap/connect.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"
#include "dovecot_support.hpp"

namespace qm::sync {
namespace {

using test::add_messages;
using test::create_mailbox;
using test::doveadm;
using test::dovecot_user;
using test::user_arg;

template <class T>
T ok(Result<T> r)
{
    if (!r)
        throw std::runtime_error(app_error_display(r.error()));
    if constexpr (!std::is_void_v<T>)
        return std::move(*r);
}

// Adds folder list synchronisation and a uid reader to the pool, sync() and query helpers that the
// tests take from the inherited fixture.
class DovecotSync : public testing::DovecotCache {
protected:
    static async::Awaitable<Result<std::unique_ptr<imap::Session>>> open_session() { return testing::open_session(); }

    // Opens a session, stores the folder list through the pool and logs out. A failure to connect
    // or to sync returns at once, before the logout; the logout's own result is dropped, so it
    // cannot turn a good sync into a failed one. The pool is taken by value, which keeps a copy in
    // the coroutine frame across suspensions.
    static async::Awaitable<Result<void>> list_once(db::Pool pool)
    {
        QM_CO_TRY(auto session, co_await open_session());
        QM_CO_TRY_VOID(co_await sync_folder_list(*session, pool, dovecot_user()));
        (void)co_await imap::logout(*session);
        co_return Result<void> {};
    }

    // Returns void because ASSERT_TRUE needs it. A failure there leaves only this helper: the
    // calling test goes on to its queries with the failure already recorded.
    void sync_list()
    {
        auto done = async::block_on(list_once(*m_pool));
        ASSERT_TRUE(done) << app_error_display(done.error());
    }

    // Account and folder are bound as parameters, but `where` is pasted into the statement, so it
    // must be a valid SQL condition; the default "1" holds for every row. The ascending order lets
    // the result be compared directly with range(). A failed query records a test failure and
    // yields an empty list.
    std::vector<std::uint32_t> uids(const std::string& folder, const std::string& where = "1")
    {
        // Declared before the statement, so it is destroyed after it and the connection outlives
        // what was prepared on it.
        auto lease = m_pool->acquire();
        auto statement = (*lease)->prepare("SELECT uid FROM message WHERE account = ? AND mailbox = ? AND " + where + " ORDER BY uid");
        EXPECT_TRUE(statement);
        auto rows = statement->query<std::uint32_t>([](const db::Row& row) { return row.get<std::uint32_t>(0); }, dovecot_user(), folder);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::uint32_t> {};
    }
};

// Both ends are included: range(1, 3) gives 1, 2, 3, and a `from` above `to` gives an empty list.
// `to` must stay below the largest 32-bit value, or ++uid wraps and the loop never ends.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to)
{
    std::vector<std::uint32_t> out;
    for (auto uid = from; uid <= to; ++uid)
        out.push_back(uid);
    return out;
}

TEST_F(DovecotSync, FirstFillTakesTheNewest500ThenNothingChangesWithoutNewMail)
{
    create_mailbox("Big");
    add_messages("Big", 1200);
    sync("Big");
    // Of uids 1 to 1200 the newest 500 start at 1200 - 500 + 1 = 701.
    EXPECT_EQ(uids("Big"), range(701, 1200));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Big' AND unread = 1"), 500);
    // All conditions apply to one row, so a single wrong column turns the count from 1 to 0.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Big' AND uid = 1200 AND subject = 'Message 1200' "
                     "AND from_name = 'Sender 1200' AND from_address = 's1200@example.org' AND to_display IS NOT NULL "
                     "AND message_id = 'm1200@example.org' AND date = 1704067200 AND size > 0 "
                     "AND search_head LIKE 'message 1200 sender 1200 s1200@example.org %'"),
        1);

    // A repeated sync must not reach back for the 700 older messages that the first fill left out.
    sync("Big");
    EXPECT_EQ(uids("Big"), range(701, 1200));
}

TEST_F(DovecotSync, NewMailDeletionsAndFlagsFromAnotherClient)
{
    create_mailbox("Flow");
    add_messages("Flow", 3);
    sync("Flow");
    EXPECT_EQ(uids("Flow"), range(1, 3));

    // The new mail gets uids 4 and 5. Setting \Seen on 3 and 5 then covers both ways a flag
    // arrives: as a change to a cached row and together with a message fetched for the first time.
    add_messages("Flow", 2, 100);
    doveadm("expunge " + user_arg() + "mailbox Flow uid 2");
    doveadm("flags add " + user_arg() + "'\\Seen' mailbox Flow uid 3");
    doveadm("flags add " + user_arg() + "'\\Seen' mailbox Flow uid 5");
    sync("Flow");
    EXPECT_EQ(uids("Flow"), (std::vector<std::uint32_t> {1, 3, 4, 5}));
    EXPECT_EQ(uids("Flow", "unread = 0"), (std::vector<std::uint32_t> {3, 5}));

    doveadm("flags remove " + user_arg() + "'\\Seen' mailbox Flow uid 3");
    // Removing 1 to 5 before adding makes the new message uid 6, since a folder does not hand out
    // a uid again while its UIDVALIDITY stays the same.
    doveadm("expunge " + user_arg() + "mailbox Flow uid 1:5");
    add_messages("Flow", 1, 200);
    sync("Flow");
    // Every cached message went; the one that arrived since is there.
    EXPECT_EQ(uids("Flow"), (std::vector<std::uint32_t> {6}));
}

TEST_F(DovecotSync, AnEmptyFolderGetsItsRowAndAChangedUidValidityStartsAgain)
{
    create_mailbox("Empty");
    sync("Empty");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox WHERE name = 'Empty' AND uid_validity > 0"), 1);
    EXPECT_EQ(uids("Empty"), std::vector<std::uint32_t> {});

    create_mailbox("Reset");
    add_messages("Reset", 3, 300);
    sync("Reset");
    EXPECT_EQ(uids("Reset"), range(1, 3));
    // Read before the folder is deleted, as the new value is built from it: before + 7 is certain
    // to differ from the cached one.
    const auto before = scalar("SELECT uid_validity FROM mailbox WHERE name = 'Reset'");
    doveadm("mailbox delete " + user_arg() + "Reset");
    create_mailbox("Reset");
    doveadm("mailbox update " + user_arg() + "--uid-validity " + std::to_string(before + 7) + " Reset");
    // These two messages get uids 1 and 2, which the cache already holds from the old folder. Only
    // the changed uid_validity shows that the cached rows are stale, and the subject check below
    // proves that they were replaced.
    add_messages("Reset", 2, 400);
    sync("Reset");
    EXPECT_EQ(uids("Reset"), range(1, 2));
    EXPECT_EQ(scalar("SELECT uid_validity FROM mailbox WHERE name = 'Reset'"), before + 7);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Reset' AND subject = 'Message 400'"), 1);
}

TEST_F(DovecotSync, FolderListWithRolesHierarchiesAndNoselectParents)
{
    for (auto name : {"Junk", "Archive", "INBOX/Sent", "INBOX/Trash", "Parent/child", "Parent/Sent", "Entw\u00fcrfe"})
        create_mailbox(name);
    // Plants a folder in the cache that the server does not have. The mailbox insert names no
    // columns, so it depends on the table having exactly three.
    sql("INSERT INTO mailbox VALUES ('" + dovecot_user() + "', 'Gone', 1);"
        "INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('" + dovecot_user() + "', 'Gone', 1, 1, 1);");
    sync_list();

    struct Row {
        std::string display;
        std::optional<std::string> role;
        std::uint32_t depth;
    };
    // Keeps the order given by the sort column, which the map loses by ordering its keys by name.
    std::vector<std::string> order;
    std::map<std::string, Row> rows;
    {
    auto lease = m_pool->acquire();
    auto statement = (*lease)->prepare("SELECT name, display, role, depth FROM folder WHERE account = ? ORDER BY sort");
    ASSERT_TRUE(statement);
    // The rows leave through `order` and `rows`; the returned 0 is only there to give the callback
    // a value, while its Result type lets QM_TRY pass on a column that cannot be read.
    auto read = statement->query<int>(
        [&](const db::Row& row) -> Result<int> {
            QM_TRY(auto name, row.get<std::string>(0));
            QM_TRY(auto display, row.get<std::string>(1));
            QM_TRY(auto role, row.get<std::optional<std::string>>(2));
            QM_TRY(auto depth, row.get<std::uint32_t>(3));
            order.push_back(name);
            rows[name] = {display, role, depth};
            return 0;
        },
        dovecot_user());
    ASSERT_TRUE(read) << read.error().text();
    }

    // INBOX and its children first, the special-use folders next, Junk and Trash last.
    ASSERT_GE(order.size(), 9u);
    // Compares only the two ends, since ordinary folders fill the middle. The size check above
    // keeps both iterator ranges inside the vector.
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
        (std::vector<std::string> {"INBOX", "INBOX/Sent", "INBOX/Trash", "Drafts", "Sent", "Archive"}));
    EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()), (std::vector<std::string> {"Junk", "Trash"}));
    // operator[] adds an empty Row for a name that is not there, so a missing folder shows up as a
    // wrong display instead of a crash. For the same reason nothing may look up rows["Parent"]
    // before the contains() check below.
    EXPECT_EQ(rows["INBOX"].display, "Inbox");
    EXPECT_EQ(rows["INBOX/Sent"].display, "Sent");
    EXPECT_EQ(rows["INBOX/Sent"].role, std::nullopt);
    EXPECT_EQ(rows["INBOX/Sent"].depth, 1u);
    EXPECT_EQ(rows["Sent"].role, "sent"); // from \Sent
    EXPECT_EQ(rows["Drafts"].role, "drafts");
    EXPECT_EQ(rows["Trash"].role, "trash");
    EXPECT_EQ(rows["Junk"].role, "junk"); // from the name
    EXPECT_EQ(rows["Archive"].role, "archive");
    // The key is the server's modified UTF-7 name; only the display is decoded.
    EXPECT_EQ(rows["Entw&APw-rfe"].display, "Entw\u00fcrfe");
    // Parent exists only as a \Noselect level: dropped, its children kept at the top, their
    // display naming the missing level.
    EXPECT_FALSE(rows.contains("Parent"));
    EXPECT_EQ(rows["Parent/child"].depth, 0u);
    EXPECT_EQ(rows["Parent/child"].display, "Parent/child");
    // Only whole names are matched to roles, so a last segment "Sent" is not enough.
    EXPECT_EQ(rows["Parent/Sent"].role, std::nullopt);
    // A mailbox no longer listed goes, with its messages.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox WHERE name = 'Gone'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Gone'"), 0);
}

} // namespace
} // namespace qm::sync
