/*
 * Asks the file system about each path and keeps a record only for a regular file, so a directory,
 * a missing file or a failed stat call drops out without an error. The records are then turned
 * into JSON objects in the same order.
 */
#include "attachments/local_files.hpp"

#include <string_view>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace qm::attachments {
namespace {

// The last component of the path when it is a plain name: empty and "." components are passed
// over as the file system does; ".." and the root have none.
std::optional<std::string_view> plain_name(std::string_view path)
{
    // Cuts the path from the right until a real component is left: "a/b/./" gives "", then ".",
    // then "b". For "/" the rest becomes empty and the loop ends without a name.
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == "..")
            return std::nullopt;
        if (!last.empty() && last != ".")
            return last;
        if (slash == std::string_view::npos)
            break;
        path = path.substr(0, slash);
    }
    return std::nullopt;
}

} // namespace

std::optional<FileInfo> file_info(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    auto name = plain_name(path);
    if (!name)
        return std::nullopt;
    // Repair comes last because stat needs the bytes as given. A repaired path can differ from the
    // real one and then no longer opens the file.
    return FileInfo {repair_utf8(path), repair_utf8(*name), static_cast<std::uint64_t>(info.st_size)};
}

std::vector<FileInfo> describe_paths(std::span<const std::string> paths)
{
    std::vector<FileInfo> out;
    for (const auto& path : paths)
        if (auto info = file_info(path))
            out.push_back(std::move(*info));
    return out;
}

nlohmann::ordered_json file_infos_json(const std::vector<FileInfo>& infos)
{
    auto out = nlohmann::ordered_json::array();
    for (const auto& info : infos) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["path"] = info.path;
        entry["name"] = info.name;
        entry["size"] = info.size;
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace qm::attachments
