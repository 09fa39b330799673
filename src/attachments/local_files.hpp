#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Local files described to the page, which cannot look at the file system itself.
namespace qm::attachments {

struct FileInfo {
    std::string path; // as given, ill-formed UTF-8 replaced by U+FFFD
    std::string name; // the last component, repaired the same way
    std::uint64_t size = 0;

    bool operator==(const FileInfo&) const = default;
};

// The record of one path, following symbolic links; none when the path cannot be examined, is no
// regular file, or ends in no plain name ("x/..", "/"). Blocks on the file system.
std::optional<FileInfo> file_info(const std::string& path);

// The records of the paths that describe a regular file, in their order; a path given twice is
// described twice. Never fails.
std::vector<FileInfo> describe_paths(std::span<const std::string> paths);

// [{"path", "name", "size"}, …]
nlohmann::ordered_json file_infos_json(const std::vector<FileInfo>& infos);

} // namespace qm::attachments
