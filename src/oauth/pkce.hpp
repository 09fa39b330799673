#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::oauth {

// Base64 with the URL-safe alphabet ("-" and "_") and without "=" padding (RFC 4648 §5).
std::string base64url_encode(std::string_view bytes);

// `count` bytes from the operating system's random source, base64url-encoded. Other "random: {}"
// with the system's text when the source fails.
Result<std::string> random_token(std::size_t count);

// The S256 code challenge of a PKCE code verifier: base64url of SHA-256 of its ASCII bytes
// (RFC 7636 §4.2).
std::string code_challenge(std::string_view verifier);

} // namespace qm::oauth
