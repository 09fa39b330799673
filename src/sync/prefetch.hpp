#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "imap/session.hpp"

namespace qm::sync {

// Messages larger than this (by their recorded size) are downloaded only when they are opened.
inline constexpr std::uint32_t kPrefetchMaxSize = 5'242'880;
// UIDs per UID FETCH of the prefetch: with the size cap, about 50 MiB in memory per batch.
inline constexpr std::size_t kPrefetchBatch = 10;
// The prefetch stores the bodies that have arrived while its previous write ran in one
// transaction of at most this many messages and bytes (at least one message): the search index
// then writes one segment per group instead of one per batch.
inline constexpr std::size_t kStoreGroupMessages = 100;
inline constexpr std::size_t kStoreGroupBytes = 16u << 20;
// Parsed bodies waiting for the store beyond this many bytes hold up the next fetch.
inline constexpr std::size_t kStoreQueueBytes = 16u << 20;

// What a downloaded message adds to its cached row.
struct StoredBody {
    std::string search_body;              // lower-cased body text, the empty text when unreadable
    std::optional<std::string> message_id; // normal form; absent when the message has none

    bool operator==(const StoredBody&) const = default;
};

// A downloaded message with what it adds to its row, ready to store.
struct FetchedBody {
    std::uint32_t uid = 0;
    std::string raw;
    StoredBody body;
};

// The search text and Message-ID of a raw message. Never fails: a message the MIME parser
// rejects has no body text.
StoredBody describe_raw_message(std::string_view raw);

// Writes the raw bytes, the body search text and (where the row has none yet) the Message-ID to
// the cached row. A key without a row changes nothing.
Result<void> store_raw_message(db::Connection& connection, const std::string& account, const std::string& folder,
    std::uint32_t uid, std::string_view raw, const StoredBody& body);

// Stores the bodies in order in one transaction. A row that fails ends the group with its error;
// the rows before it are committed all the same.
Result<void> store_bodies(db::Connection& connection, const std::string& account, const std::string& folder,
    std::span<const FetchedBody> bodies);

// The newest cached messages of the folder without a body and within the size cap, at most
// `limit`, highest UID first.
Result<std::vector<std::uint32_t>> uids_without_body(
    db::Connection& connection, const std::string& account, const std::string& folder, std::uint32_t limit);

// Parses the raw message and stores it with its search text and Message-ID, on a blocking thread.
async::Awaitable<Result<void>> store_raw_message(
    db::Pool pool, std::string account, std::string folder, std::uint32_t uid, std::string raw);

// Downloads up to `limit` of the folder's newest missing bodies in batches of ten and stores
// each. The folder must be selected on the session; \Seen flags are not changed. A message the
// server no longer has is skipped. The first failure ends the call; bodies stored before it stay.
async::Awaitable<Result<void>> prefetch_bodies(
    imap::Session& session, db::Pool pool, std::string account, std::string folder, std::uint32_t limit);

} // namespace qm::sync
