#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

// Unicode helpers on UTF-8 text.
namespace qm {

// Characters (Unicode scalar values) kept of a search text.
inline constexpr std::size_t kSearchTextMaxChars = 20000;

// Unicode default full lower-casing (root locale: final sigma, one-to-many mappings).
// Ill-formed input is repaired first.
std::string lower_case(std::string_view text);

// The lower-cased text that full-text search looks in: the present parts joined with one blank,
// lower-cased, cut to its first kSearchTextMaxChars characters. Absent parts are left out,
// empty present ones keep their blank.
std::string search_text(std::span<const std::optional<std::string_view>> parts);
std::string search_text(std::initializer_list<std::optional<std::string_view>> parts);

// The text without the characters of the Unicode White_Space property at both ends. Ill-formed
// UTF-8 counts as a non-space character: it is kept, never trimmed.
std::string_view trim_white_space(std::string_view text);

} // namespace qm
