#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace qm::tasks {

// Every API path begins with this.
inline constexpr std::string_view kApiPrefix = "/api/v1/";

// Checks a typed server address and returns it trimmed and without trailing slashes, as typed
// otherwise (letter case, port and path prefix kept). https is required, except for plain http to
// localhost, 127.0.0.1 or [::1]; a user, password, query or fragment is refused.
// Errors are Other: "\"{}\" is not a valid server URL." or "The server URL must start with https://".
Result<std::string> normalize_server_url(std::string_view text);

// Where a token may go: scheme, host (both lower-cased) and port (the scheme's default when none
// is given) of a normalised address. None when the text does not parse.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> server_origin(std::string_view address);

// The refusal to send the stored token to another origin than the stored server's.
AppError other_origin_error();

// Accepts "/api/v1/" followed by one or more pieces of ASCII letters, digits, "-" and "_",
// separated by single slashes. The bytes are judged as they are: nothing is decoded first.
// Other "Path not allowed: {path}" otherwise.
Result<void> check_api_path(std::string_view path);

} // namespace qm::tasks
