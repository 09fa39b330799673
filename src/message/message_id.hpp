#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <cstdint>

namespace qm::message {

// The normal form in which every Message-ID is stored and looked up: Unicode white space trimmed,
// every leading "<" and trailing ">" removed, trimmed again; absent when nothing is left.
std::optional<std::string> normalize_message_id(std::string_view text);

// The Message-ID of a whole raw message in normal form: the last Message-ID header counts, and of
// several identifiers in it the last. Absent when there is none or the header cannot be read.
std::optional<std::string> message_id_from_raw(std::span<const std::uint8_t> raw);

} // namespace qm::message
