#pragma once

#include <string>
#include <string_view>

namespace qm::http {

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "{code} {reason}", for example "502 Bad Gateway".
std::string status_text(long status);

} // namespace qm::http
