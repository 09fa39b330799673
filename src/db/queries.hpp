#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"

namespace qm::db {

// One cached message as lists, search results and look-ups carry it.
struct MessageSummary {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    std::optional<std::string> from_name;
    std::optional<std::string> from_address;
    std::optional<std::string> to_display;
    std::optional<std::string> subject;
    std::optional<std::int64_t> date;
    bool unread = false;
    std::optional<std::string> message_id;

    bool operator==(const MessageSummary&) const = default;
};

// One cached folder of an account with its number of unread cached messages.
struct FolderRow {
    std::string account;
    std::string name;
    std::string display;
    std::optional<std::string> role;
    std::uint32_t depth = 0;
    std::uint32_t unread = 0;

    bool operator==(const FolderRow&) const = default;
};

struct UidRange {
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;
    bool operator==(const UidRange&) const = default;
};

struct CachedRaw {
    std::optional<std::string> raw; // absent until the body has been downloaded
    bool unread = false;
    bool operator==(const CachedRaw&) const = default;
};

// Row readers by column name: "account", "folder", "uid", "from_name", "from_address",
// "to_display", "subject", "date", "unread", "message_id" / "account", "name", "display", "role",
// "depth", "unread".
Result<MessageSummary> message_summary_row(const Row& row);
Result<FolderRow> folder_row(const Row& row);

// The columns of every statement that fills a MessageSummary, ending with FROM message; the
// caller appends the rest.
inline constexpr std::string_view k_message_summary_select =
    "SELECT message.account, mailbox AS folder, uid, from_name, from_address, to_display, subject, "
    "date, unread, NULLIF(message_id, '') AS message_id FROM message";

// The operations on a borrowed connection (for callers that already hold one) …
Result<std::optional<UidRange>> folder_uid_range(Connection& connection, const std::string& account, const std::string& folder);
Result<std::vector<MessageSummary>> list_messages(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t limit);
Result<std::vector<FolderRow>> folders_with_unread(Connection& connection, const std::string& account);
Result<std::optional<CachedRaw>> cached_raw(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid);
Result<void> set_unread_flag(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid, bool unread);
Result<void> clear_account_cache(Connection& connection, const std::string& account);
// Deletes the cached messages of an account, or of one of its folders, and their unread counts,
// inside the caller's transaction; cheaper than a plain DELETE when most of the cache goes.
Result<void> delete_message_rows(
    Connection& connection, const std::string& account, const std::optional<std::string>& folder);

// … and through the pool, each on a blocking thread with a connection of its own.
async::Awaitable<Result<std::optional<UidRange>>> folder_uid_range(Pool pool, std::string account, std::string folder);
// The folder's newest messages by UID, highest first, at most `limit`.
async::Awaitable<Result<std::vector<MessageSummary>>> list_messages(
    Pool pool, std::string account, std::string folder, std::uint32_t limit);
// The account's folders in display order.
async::Awaitable<Result<std::vector<FolderRow>>> folders_with_unread(Pool pool, std::string account);
// Absent when the message is not cached.
async::Awaitable<Result<std::optional<CachedRaw>>> cached_raw(
    Pool pool, std::string account, std::string folder, std::uint32_t uid);
// A message that is not cached is no error.
async::Awaitable<Result<void>> set_unread_flag(
    Pool pool, std::string account, std::string folder, std::uint32_t uid, bool unread);
// Every folder, mailbox and message row of the account and its queued flag changes, in one
// transaction.
async::Awaitable<Result<void>> clear_account_cache(Pool pool, std::string account);

} // namespace qm::db
