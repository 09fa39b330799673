#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"

// The cache writes and look-ups of the commands that change messages.
namespace qm::db {

// Every cached message of the folder becomes read.
Result<void> mark_folder_read(Connection& connection, const std::string& account, const std::string& folder);
// The folder's cached role; none both for a folder without a row and for a row without a role.
Result<std::optional<std::string>> cached_folder_role(
    Connection& connection, const std::string& account, const std::string& folder);
// Removes one cached message and its queued flag changes; one that is not cached is no error.
Result<void> delete_cached_message(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid);

async::Awaitable<Result<void>> mark_folder_read(Pool pool, std::string account, std::string folder);
async::Awaitable<Result<std::optional<std::string>>> cached_folder_role(Pool pool, std::string account, std::string folder);
async::Awaitable<Result<void>> delete_cached_message(Pool pool, std::string account, std::string folder, std::uint32_t uid);

} // namespace qm::db
