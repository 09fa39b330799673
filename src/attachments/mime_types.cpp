/*
 * Maps a file name to a MIME type by cutting off its extension and searching a sorted table for
 * it. A name without an extension and an extension without an entry both end in the general binary
 * type.
 */
#include "attachments/mime_types.hpp"

#include <algorithm>
#include <span>

namespace qm::attachments {

std::optional<std::string_view> mime_type_for_extension(std::string_view extension)
{
    if (extension.empty())
        return std::nullopt;
    std::string lower(extension);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::span table(detail::kMimeTable, detail::kMimeTableSize);
    // The binary search relies on the table's order and on the lowered key. It finds the first
    // entry not below the key, which may be a different extension, hence the equality test after
    // it.
    auto it = std::lower_bound(table.begin(), table.end(), lower,
        [](const detail::MimeTableEntry& entry, const std::string& key) { return std::string_view(entry.extension) < key; });
    if (it == table.end() || it->extension != lower)
        return std::nullopt;
    return std::string_view(it->type);
}

std::optional<std::string_view> file_extension(std::string_view file_name)
{
    if (file_name == "..")
        return std::nullopt;
    auto dot = file_name.rfind('.');
    // "a.tar.gz" gives "gz", while ".profile" has none.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return file_name.substr(dot + 1);
}

std::string mime_type_for_file_name(std::string_view file_name)
{
    if (auto extension = file_extension(file_name))
        if (auto type = mime_type_for_extension(*extension))
            return std::string(*type);
    return std::string(kOctetStream);
}

} // namespace qm::attachments
