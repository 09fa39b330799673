/*
 * Keeps flag changes as rows of pending_change and replays the \Seen ones onto the cached message
 * rows. A new change first deletes the queued rows it decides, then goes in as a fresh row, so
 * reading by id gives the order in which the changes were made. Rows leave again by id, message,
 * folder or account. For a synchronisation, pending_seen tells which UIDs are decided locally, and
 * apply_pending_seen writes their state over what the server's answer stored. Nothing is held
 * between calls: the state lives in the database behind the given connection.
 */
#include "db/pending_changes.hpp"

#include <algorithm>
#include <limits>

namespace qm::db {
namespace {

constexpr const char* kSeen = "\\Seen";

// Reads by position, so each SELECT that uses it must list id, folder, whole_folder, uid, flag,
// adds in this order.
Result<PendingChange> read_change(const Row& row)
{
    PendingChange out;
    QM_TRY(out.id, row.get<std::int64_t>(0));
    QM_TRY(out.folder, row.get<std::string>(1));
    QM_TRY(out.change.whole_folder, row.get<bool>(2));
    QM_TRY(out.change.uid, row.get<std::optional<std::uint32_t>>(3));
    QM_TRY(out.change.flag, row.get<std::string>(4));
    QM_TRY(out.change.adds, row.get<bool>(5));
    return out;
}

Result<std::vector<PendingChange>> folder_seen_changes(Connection& connection, const std::string& account, const std::string& folder)
{
    QM_TRY(auto statement, connection.prepare("SELECT id, folder, whole_folder, uid, flag, adds FROM pending_change "
                                              "WHERE account = ? AND folder = ? AND flag = ? ORDER BY id"));
    return statement.query<PendingChange>(read_change, account, folder, kSeen);
}

} // namespace

Result<void> enqueue_change(Connection& connection, const std::string& account, const std::string& folder, const FlagChange& change)
{
    // With a bound of 10 this deletes the changes of messages 1 to 10 and a folder-wide change up
    // to 8, but keeps message 12 and a folder-wide change that has no bound.
    if (change.whole_folder) {
        // Only what the new change covers: a message above its bound keeps its own change.
        QM_TRY(auto drop, connection.prepare("DELETE FROM pending_change WHERE account = ?1 AND folder = ?2 AND flag = ?3 "
                                             "AND (?4 IS NULL OR (uid IS NOT NULL AND uid <= ?4))"));
        QM_TRY_VOID(drop.execute(account, folder, change.flag, change.uid));
    } else {
        // In a folder-wide row uid is a bound, not a message, so whole_folder = 0 keeps a change
        // "up to 7" when message 7 gets its own.
        QM_TRY(auto drop, connection.prepare("DELETE FROM pending_change WHERE account = ? AND folder = ? AND uid = ? "
                                             "AND flag = ? AND whole_folder = 0"));
        QM_TRY_VOID(drop.execute(account, folder, change.uid, change.flag));
    }
    QM_TRY(auto insert, connection.prepare("INSERT INTO pending_change (account, folder, whole_folder, uid, flag, adds) "
                                           "VALUES (?, ?, ?, ?, ?, ?)"));
    QM_TRY_VOID(insert.execute(account, folder, change.whole_folder, change.uid, change.flag, change.adds));
    return {};
}

Result<std::vector<PendingChange>> pending_changes(Connection& connection, const std::string& account, std::uint32_t limit)
{
    QM_TRY(auto statement, connection.prepare("SELECT id, folder, whole_folder, uid, flag, adds FROM pending_change "
                                              "WHERE account = ? ORDER BY id LIMIT ?"));
    return statement.query<PendingChange>(read_change, account, limit);
}

Result<std::vector<std::string>> accounts_with_pending_changes(Connection& connection)
{
    QM_TRY(auto statement, connection.prepare("SELECT DISTINCT account FROM pending_change ORDER BY account"));
    return statement.query<std::string>([](const Row& row) { return row.get<std::string>(0); });
}

Result<void> remove_changes(Connection& connection, const std::vector<std::int64_t>& ids)
{
    if (ids.empty())
        return {};
    QM_TRY(auto transaction, Transaction::begin(connection));
    {
        QM_TRY(auto remove, connection.prepare("DELETE FROM pending_change WHERE id = ?"));
        for (auto id : ids) {
            // One prepared statement serves all ids; SQLite refuses new bindings on a stepped
            // statement until it is reset.
            remove.reset();
            QM_TRY_VOID(remove.execute(id));
        }
        remove.reset();
    }
    return transaction.commit();
}

Result<void> drop_changes(Connection& connection, const std::string& account, const std::optional<std::string>& folder)
{
    if (folder) {
        QM_TRY(auto drop, connection.prepare("DELETE FROM pending_change WHERE account = ? AND folder = ?"));
        QM_TRY_VOID(drop.execute(account, *folder));
    } else {
        QM_TRY(auto drop, connection.prepare("DELETE FROM pending_change WHERE account = ?"));
        QM_TRY_VOID(drop.execute(account));
    }
    return {};
}

Result<void> drop_message_changes(Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid)
{
    QM_TRY(auto drop, connection.prepare(
                          "DELETE FROM pending_change WHERE account = ? AND folder = ? AND uid = ? AND whole_folder = 0"));
    QM_TRY_VOID(drop.execute(account, folder, uid));
    return {};
}

bool PendingSeen::covers(std::uint32_t uid) const
{
    // The binary search relies on the ascending order that pending_seen sets up. With folder_up_to
    // 10 and uids {15}, 10 and 15 are covered, 12 is not.
    return (folder_up_to && uid <= *folder_up_to) || std::ranges::binary_search(uids, uid);
}

Result<PendingSeen> pending_seen(Connection& connection, const std::string& account, const std::string& folder)
{
    QM_TRY(auto changes, folder_seen_changes(connection, account, folder));
    PendingSeen out;
    for (const auto& pending : changes) {
        const auto& change = pending.change;
        if (change.whole_folder) {
            const auto up_to = change.uid.value_or(std::numeric_limits<std::uint32_t>::max());
            // Several folder-wide changes can be queued, as "up to 10" does not remove an earlier
            // "up to 20"; the widest bound, here 20, covers both.
            out.folder_up_to = std::max(out.folder_up_to.value_or(0), up_to);
        } else if (change.uid) {
            out.uids.push_back(*change.uid);
        }
    }
    // The rows came in id order, not by UID.
    std::ranges::sort(out.uids);
    return out;
}

Result<void> apply_pending_seen(Connection& connection, const std::string& account, const std::string& folder)
{
    QM_TRY(auto changes, folder_seen_changes(connection, account, folder));
    // Order matters: "read up to 20" followed by "message 15 unread" leaves 15 unread and the
    // others read.
    for (const auto& pending : changes) {
        const auto& change = pending.change;
        // The cache stores the opposite of the flag: adding \Seen gives unread 0.
        const int unread = change.adds ? 0 : 1;
        if (change.whole_folder) {
            // The last condition skips rows that already have the value, which SQLite would
            // otherwise rewrite; IS NOT also matches a NULL.
            QM_TRY(auto update, connection.prepare("UPDATE message SET unread = ? WHERE account = ? AND mailbox = ? "
                                                   "AND uid <= ? AND unread IS NOT ?"));
            const auto up_to = change.uid.value_or(std::numeric_limits<std::uint32_t>::max());
            QM_TRY_VOID(update.execute(unread, account, folder, up_to, unread));
        } else if (change.uid) {
            QM_TRY(auto update, connection.prepare("UPDATE message SET unread = ? WHERE account = ? AND mailbox = ? "
                                                   "AND uid = ? AND unread IS NOT ?"));
            QM_TRY_VOID(update.execute(unread, account, folder, *change.uid, unread));
        }
    }
    return {};
}

} // namespace qm::db
