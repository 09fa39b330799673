#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::attachments {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The MIME type registered for a file-name extension (without the dot), compared without regard
// to ASCII letter case; none for an unknown or empty extension. The table is the system's media
// types list, read when the program is built.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The extension of a file name: the text after its last ".", none when the name has no ".", when
// its only "." is its first character, or for "..". "a." has the empty extension.
std::optional<std::string_view> file_extension(std::string_view file_name);

// The MIME type of a local file by its name's extension, else "application/octet-stream".
std::string mime_type_for_file_name(std::string_view file_name);

namespace detail {
struct MimeTableEntry {
    const char* extension; // lower case; the table is sorted by it
    const char* type;
};
extern const MimeTableEntry kMimeTable[];
extern const std::size_t kMimeTableSize;
} // namespace detail

} // namespace qm::attachments
