#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// The offset of the first byte that does not belong to well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF count as ill-formed), or npos when all is well-formed.
std::size_t invalid_utf8_offset(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return invalid_utf8_offset(text) == std::string_view::npos; }

// Appends the UTF-8 form of a scalar value (the caller passes no surrogate and nothing above
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The bytes with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart
// (the Unicode "best practice" rule, as WHATWG decoders do). Valid input comes back unchanged.
std::string repair_utf8(std::string_view bytes);

} // namespace qm
