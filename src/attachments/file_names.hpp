#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Names that the core takes from messages, task servers and accounts, made safe to use as one
// component of a path, and the refusal to open files that could run code.
namespace qm::attachments {

// The longest name a Linux file system takes, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// A name usable as one path component: "/", "\" and control characters (C0, DEL, C1) become "_";
// Unicode white space and leading dots are trimmed until neither changes anything; nothing left
// gives "attachment"; then at most 200 characters, and at most kMaxNameBytes bytes cut at a
// character boundary. Ill-formed UTF-8 is repaired first. The result is never "", "." or "..".
std::string sanitize_file_name(std::string_view text);

// The longest prefix of the UTF-8 text that fits `max_bytes` without splitting a character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// Refuses a name whose extension (after the last "." of the last path component, lower-cased)
// marks a program or script: Other "\"{name}\" could run code on your computer, so it can't be
// opened directly. Use Save instead.".
Result<void> check_open_allowed(std::string_view name);

} // namespace qm::attachments
