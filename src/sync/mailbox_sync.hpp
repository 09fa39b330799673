#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "imap/header_summary.hpp"
#include "imap/session.hpp"
#include "state/flag_refreshes.hpp"

namespace qm::sync {

// Messages fetched by the first synchronisation of a folder: its newest ones.
inline constexpr std::uint32_t kFirstFillWindow = 500;

// Stores the headers under (account, folder) in one transaction. A message already cached only
// takes the new read state, and its Message-ID when none was stored.
Result<void> insert_summaries(
    db::Connection& connection, const std::string& account, const std::string& folder, const std::vector<imap::FetchedHeader>& headers);
async::Awaitable<Result<void>> insert_summaries(
    db::Pool pool, std::string account, std::string folder, std::vector<imap::FetchedHeader> headers);

// The headers whose UID is above `uid`, in their order.
std::vector<imap::FetchedHeader> keep_newer_than(std::vector<imap::FetchedHeader> headers, std::uint32_t uid);

// One message's read state as the flag refresh reported it.
struct FlagPair {
    std::uint32_t uid = 0;
    bool unread = false;
    bool operator==(const FlagPair&) const = default;
};

// In one transaction: the read states that differ from the cached ones are written, and the
// cached messages of [lowest, highest] that the server did not report are deleted.
Result<void> apply_flag_refresh(db::Connection& connection, const std::string& account, const std::string& folder,
    std::uint32_t lowest, std::uint32_t highest, const std::vector<FlagPair>& pairs, const std::vector<std::uint32_t>& reported);

// How a synchronisation of a cached folder shares its work with the others of the process: each
// one it completes (new mail and flag refresh) is noted in `refreshes` with the state its SELECT
// reported, and with a `reuse_within` it does neither when one noted at most that long ago found
// the folder in the state its SELECT reports now.
struct SharedRefresh {
    FlagRefreshes* refreshes = nullptr;
    std::chrono::steady_clock::duration reuse_within {0};
};

// Brings the cached copy of one folder up to date over the session (which it leaves with the
// folder selected): a changed UIDVALIDITY empties it, an empty cache gets the newest 500 headers,
// otherwise new messages are fetched and the read states and membership of the cached ones are
// refreshed. Mod-sequences are enabled first where the server offers them, so that the SELECT
// reports HIGHESTMODSEQ. The session's change mark of the folder is cleared right after its
// SELECT. The caller holds the account's lock.
async::Awaitable<Result<void>> sync_mailbox(
    imap::Session& session, db::Pool pool, std::string account, std::string folder, SharedRefresh shared = {});

} // namespace qm::sync
