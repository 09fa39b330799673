#pragma once

#include <set>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace qm::app {

// The folder list of the earlier "watched.json": an object {"folders": [...]} (key optional), the
// positional form [[...]] (or [] for none), or a plain array of names as the oldest releases wrote.
json::Decoded<std::set<std::string>> deserialize_watched_folders(const json::Value& value);

// Once only: when "accounts.json" does not exist and the earlier "account.json" does, writes
// "accounts.json" holding that account, with the watched folders of "watched.json" when that file
// exists (and no watched set otherwise). The earlier files are left as they are.
Result<void> merge_legacy_accounts();

} // namespace qm::app
