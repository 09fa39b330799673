#pragma once

#include <cstddef>
#include <string_view>

// Case folding of the ASCII letters only: for protocol tokens, schemes and CSS keywords, where
// Unicode lower-casing would be wrong.
namespace qm {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` starts with `lower_prefix` (given in lower case), ASCII letters compared without case.
constexpr bool starts_with_nocase(std::string_view text, std::string_view lower_prefix)
{
    if (text.size() < lower_prefix.size())
        return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (ascii_lower(text[i]) != lower_prefix[i])
            return false;
    return true;
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace qm
