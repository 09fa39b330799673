#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

// Settings files: two-space indent, keys in insertion order, no newline at the end. Strings that
// are not valid UTF-8 are written with U+FFFD in place of the bad bytes instead of failing.
std::string dump_pretty(const nlohmann::ordered_json& value);

// Command results and events: compact, with the same replacement of invalid UTF-8.
std::string dump_compact(const nlohmann::ordered_json& value);

} // namespace qm::json
