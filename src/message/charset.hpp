#pragma once

#include <string>
#include <string_view>

namespace qm::message {

// Decodes the bytes of a text part (transfer encoding already removed) in the named charset to
// well-formed UTF-8. Never fails:
// - bytes that the charset cannot map become U+FFFD;
// - no charset, US-ASCII, or a charset name this program cannot use: UTF-8 when the bytes are
//   valid UTF-8, else Windows-1252 (mail without a charset is mostly one of the two);
// - labels of a charset that mail software commonly means as its superset are decoded as that
//   superset (ISO-8859-1 as Windows-1252, GB2312 as GBK, ...), as web browsers do.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Windows-1252 to UTF-8; its five unassigned bytes become U+FFFD.
std::string decode_windows_1252(std::string_view bytes);

} // namespace qm::message
