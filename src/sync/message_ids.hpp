#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "imap/session.hpp"
#include "state/application.hpp"

namespace qm::sync {

// Rows whose Message-ID is read from their cached raw message per round.
inline constexpr std::uint32_t kBackfillRound = 200;
// UIDs per envelope fetch, and per transaction, of the envelope backfill.
inline constexpr std::size_t kEnvelopeChunk = 200;

// In one transaction, writes each UID's Message-ID (the empty text for none) to its row in
// (account, folder). A row that no longer exists is left alone.
Result<void> set_message_id(db::Connection& connection, const std::string& account, const std::string& folder,
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>>& pairs);

// One round of the raw-message backfill: up to 200 cached rows with a raw message and no known
// Message-ID get the one the raw message carries, each row in a transaction of its own. The
// number of rows handled; 0 when none is left.
Result<std::uint64_t> backfill_message_ids_round(db::Connection& connection);

// Rounds until none is left; the number of rows filled. Rows written before a failure stay.
async::Awaitable<Result<std::uint64_t>> backfill_message_ids(db::Pool pool);

// The Message-IDs of the folder's cached messages that have none yet, from the server's
// envelopes: up to `limit` UIDs, newest first, in chunks of 200, each chunk in one transaction.
// Selects the folder (and leaves it selected) only when there is something to ask. A message the
// server no longer has keeps its unknown Message-ID. The number of pairs stored.
async::Awaitable<Result<std::uint64_t>> backfill_envelope_ids(
    imap::Session& session, db::Pool pool, std::string account, std::string folder, std::uint32_t limit);

// The start-up backfill from cached raw messages: "mail-changed" when it filled any row; a
// failure is printed as "Message-ID backfill failed: {}" and nothing else happens.
async::Awaitable<void> backfill_on_startup(AppHandle app);

// Starts `backfill_on_startup` as a task of its own.
async::TaskHandle spawn_backfill(AppHandle app);

} // namespace qm::sync
