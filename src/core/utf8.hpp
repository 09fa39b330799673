#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// The offset of the first byte that does not belong to well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF count as ill-formed), or npos when all is well-formed.
std::size_t invalid_utf8_offset(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return invalid_utf8_offset(text) == std::string_view::npos; }

} // namespace qm
