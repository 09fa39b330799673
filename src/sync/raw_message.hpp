#pragma once

#include <cstdint>
#include <string>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "imap/session.hpp"

// The raw bytes of one message: from the cache when its row holds them, else fetched once from
// the server and stored. Nothing here changes a flag, in the cache or on the server.
namespace qm::sync {

// Selects the folder on the open session and fetches the message with BODY.PEEK[] (\Seen stays as
// it was). Only the reply for this UID counts; without one: Other "This message no longer exists
// on the server.".
async::Awaitable<Result<std::string>> fetch_message_from_server(imap::Session& session, std::string folder, std::uint32_t uid);

// The cached bytes, whatever the row's unread flag; otherwise a fresh session fetches them, is
// logged out (its outcome ignored) and the bytes are stored in the row before they are returned.
// A failed store fails the call and drops the bytes.
async::Awaitable<Result<std::string>> raw_message(db::Pool pool, std::string account, std::string folder, std::uint32_t uid);

} // namespace qm::sync
