#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/sqlite.hpp"

// The cache's queue of flag changes that the server does not have yet (table pending_change).
// Every function runs on the caller's connection and inside the caller's transaction where it has
// one, so a change is recorded together with the cache write it mirrors.
namespace qm::db {

// One flag change of one message, or of every message of the folder up to `uid` (every message
// when a folder-wide change has no `uid`).
struct FlagChange {
    bool whole_folder = false;
    std::optional<std::uint32_t> uid;
    std::string flag;
    bool adds = true;
    bool operator==(const FlagChange&) const = default;
};

struct PendingChange {
    std::int64_t id = 0;
    std::string folder;
    FlagChange change;
    bool operator==(const PendingChange&) const = default;
};

// Appends the change to the account's queue. An earlier change that the new one decides anyway
// goes: the same flag of the same message, and for a folder-wide change the same flag of every
// message of the folder up to its bound. So the queue holds each message's last state once, in the order the user
// made the changes.
Result<void> enqueue_change(Connection& connection, const std::string& account, const std::string& folder, const FlagChange& change);

// The account's oldest `limit` changes, oldest first.
Result<std::vector<PendingChange>> pending_changes(Connection& connection, const std::string& account, std::uint32_t limit);

// The accounts with at least one change queued.
Result<std::vector<std::string>> accounts_with_pending_changes(Connection& connection);

// Removes these changes (by id; one already gone is no error), in one transaction.
Result<void> remove_changes(Connection& connection, const std::vector<std::int64_t>& ids);

// Removes every change of the folder; of the whole account without a folder.
Result<void> drop_changes(Connection& connection, const std::string& account, const std::optional<std::string>& folder);

// Removes the changes of one message (every flag).
Result<void> drop_message_changes(Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid);

// Which cached read states of a folder a pending \Seen change decides, so that a synchronisation
// keeps them: the messages named one by one, and every UID up to `folder_up_to` (none: no
// folder-wide change; the largest UID: one without a bound).
struct PendingSeen {
    std::vector<std::uint32_t> uids; // ascending
    std::optional<std::uint32_t> folder_up_to;
    bool covers(std::uint32_t uid) const;
    bool empty() const { return uids.empty() && !folder_up_to; }
};
Result<PendingSeen> pending_seen(Connection& connection, const std::string& account, const std::string& folder);

// Writes the read state that the folder's pending \Seen changes give, in their order, over the
// cached rows (after a synchronisation stored the server's).
Result<void> apply_pending_seen(Connection& connection, const std::string& account, const std::string& folder);

} // namespace qm::db
