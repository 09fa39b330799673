#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::autoconfig {

// The mail domain of a discovery command in its checked form: Unicode white space and trailing
// dots removed, ASCII letters lower-cased; then at most 253 bytes, at least two labels, each 1 to
// 63 bytes of ASCII letters, digits and '-'. Anything else (non-ASCII letters included) fails
// with Other "not a domain: {the trimmed, lower-cased text}". The checked form is safe to put
// into a URL's host and path as it is.
Result<std::string> normalize_domain(std::string_view text);

// A decimal number of 0 to 65535 with an optional leading '+'; no blanks, no other sign.
std::optional<std::uint16_t> read_u16_decimal(std::string_view text);

// ASCII letters A to Z lower-cased; every other byte kept.
std::string ascii_lower(std::string_view text);

} // namespace qm::autoconfig
