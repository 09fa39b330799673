#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::imap {

// The Message-ID normal form: Unicode white space trimmed, every leading "<" and trailing ">"
// removed, trimmed again; none when nothing is left.
std::optional<std::string> normalize_message_id(std::string_view text);

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace qm::imap
