#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "db/pending_changes.hpp"
#include "db/pool.hpp"
#include "state/application.hpp"

// Flag changes written to the server after the cache (or the page) already shows them. A change
// is recorded in the cache's queue in the same transaction as the cache write it mirrors, and one
// task per account sends the queue in order on one reused session, retrying with a growing wait
// until the server has it. Only the account's removal, or a server that refuses the folder or the
// change, drops it (with one line on standard error).
namespace qm::sync {

// Adds the flag to the message with this UID.
struct AddFlag {
    std::uint32_t uid = 0;
    std::string flag;
    bool operator==(const AddFlag&) const = default;
};

// Removes the flag from the message with this UID.
struct RemoveFlag {
    std::uint32_t uid = 0;
    std::string flag;
    bool operator==(const RemoveFlag&) const = default;
};

// Adds the flag to every message of the folder up to `up_to` (every message without one): the
// messages the user had when making the change, not those that arrive before the server hears it.
struct AddFlagAll {
    std::string flag;
    std::optional<std::uint32_t> up_to = std::nullopt;
    bool operator==(const AddFlagAll&) const = default;
};

using ServerUpdate = std::variant<AddFlag, RemoveFlag, AddFlagAll>;

db::FlagChange flag_change(const ServerUpdate& update);

// Queues the change on the caller's connection, inside the caller's transaction.
Result<void> record_server_update(
    db::Connection& connection, const std::string& account, const std::string& folder, const ServerUpdate& update);

// Starts the account's drain unless one runs; returns at once. Call it after the transaction that
// recorded changes committed.
void send_server_updates(const AppHandle& app, const std::string& account);

// Records the change in a transaction of its own and starts the drain; for changes that have no
// cache write of their own (a reply's \Answered). A failure to record is one line on standard error.
void spawn_server_update(AppHandle app, std::string account, std::string folder, ServerUpdate update);

// At start: starts the drain of every account with queued changes. Each takes its account's lock
// now (free at start) and holds it until its first pass ended, so no synchronisation of the
// account reads the server's flags before the queued changes were offered to it.
Result<void> replay_server_updates(const AppHandle& app);

// The drain task of one account: sends the queue, oldest first, changes of one folder, flag and
// direction that follow one another in one UID STORE, each batch under the account's lock (so a
// synchronisation never reads the server's flags between a STORE and the removal of its change
// from the queue), and removes what the server accepted. `held`, when given, is the account's
// lock for its first batch. Ends when the queue stayed empty for the linger time.
async::Awaitable<void> drain_server_updates(
    AppHandle app, std::string account, std::optional<async::AsyncMutex::Guard> held, std::ostream& log);

// "1:3,7,9:10" for ascending UIDs.
std::string uid_set(const std::vector<std::uint32_t>& uids);

} // namespace qm::sync
