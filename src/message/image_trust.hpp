#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json/value.hpp"

// The senders and domains whose remote images the reader may load, kept in "image_trust.json" in
// the config directory. Read anew by every call; nothing is cached.
namespace qm::message {

struct ImageTrust {
    std::set<std::string> senders; // lower-cased addresses; std::set keeps ascending byte order
    std::set<std::string> domains;

    bool operator==(const ImageTrust&) const = default;
};

// {"senders": [...], "domains": [...]}; a missing key is an empty set, a key twice an error,
// other keys are ignored, repeated values collapse.
json::Decoded<ImageTrust> parse_image_trust(std::string_view text);

// The file's text: both keys, two-space indent, "[]" for an empty list, no final newline.
std::string image_trust_file_text(const ImageTrust& trust);

// The lists from the file; two empty ones when its metadata cannot be read. Errors: Other
// "no config dir: {}", the system's text when it cannot be read, "{path}: {parser's text}".
Result<ImageTrust> load_image_trust();

// Trusts or stops trusting a value (trimmed of white space, lower-cased) in the set that `kind`
// names ("sender" or "domain", exactly) and rewrites the file in one step, creating its directory.
// A file that cannot be loaded fails first and is left as it is; another kind: Other
// "unknown trust kind: {kind}".
Result<ImageTrust> change_image_trust(std::string_view kind, std::string_view value, bool trusted);

// The command result: {"senders": [...], "domains": [...]}.
nlohmann::ordered_json image_trust_json(const ImageTrust& trust);

} // namespace qm::message
