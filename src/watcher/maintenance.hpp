#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/queries.hpp"
#include "imap/session.hpp"
#include "state/application.hpp"

namespace qm::watcher {

// The number of UIDs the envelope backfill looks at per folder: in effect all.
inline constexpr std::uint32_t kEnvelopeBackfillLimit = 4294967295u;

// Whether the session can go on with its next command after this failure: a clean refusal (NO,
// BAD) or a failure outside the session leaves it in step; a broken connection or a response
// that could not be read does not.
bool session_in_step(const AppError& error);

// The INBOX session's upkeep of the rest of the account: every cached folder that has no watcher
// of its own is synchronised (each under the account's lock), missing Message-IDs are filled in,
// INBOX is selected again when another folder was and "mail-changed" is emitted. A folder that the server refuses is a
// line and the pass goes on; a failure that leaves the session out of step ends the pass.
async::Awaitable<Result<void>> inbox_maintenance(AppHandle app, imap::Session& session, std::string account);

// Message-IDs from the cached raw messages (whole cache), then from the server's envelopes for
// every cached folder of the account, each folder under the account's lock. Failures are lines;
// the error returned is one that left the session out of step, after which no folder follows.
async::Awaitable<Result<void>> backfill_account_ids(
    AppHandle app, imap::Session& session, std::string account, std::vector<db::FolderRow> rows);

} // namespace qm::watcher
