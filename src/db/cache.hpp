#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"

namespace qm::db {

// Opens the pool over the cache file (created when missing) and migrates it to the program's
// schema. Failures: "cache: {}" when the file cannot be opened or set up, "cache migration: {}"
// when a migration step fails (the pool is closed first).
Result<Pool> open_cache_pool(const std::filesystem::path& path);

// The cache at start: creates the file's directory, opens and migrates the cache, deleting and
// recreating the files once when that fails, then in one transaction hands rows without an
// account to the first of `emails` and deletes the rows of accounts not in `emails`.
async::Awaitable<Result<Pool>> open_cache(std::filesystem::path path, std::vector<std::string> emails);

// The blocking form of `open_cache`, for callers outside the runtime.
Result<Pool> open_cache_blocking(const std::filesystem::path& path, const std::vector<std::string>& emails);

// The e-mail addresses as a compact JSON array of strings, for json_each.
std::string json_string_array(const std::vector<std::string>& values);

} // namespace qm::db
