#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The value of one digit of the standard alphabet, or -1.
int base64_digit(char c);

// Standard alphabet with "=" padding (RFC 4648 §4), as SASL exchanges use it.
std::string base64_encode(std::string_view bytes);
// None for anything that is not canonical padded Base64; the empty text decodes to empty.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace qm
