#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qm::tasks {

// Where an upload's bytes come from: a local file, or an attachment of a cached message.
struct UploadFile {
    std::string path;
    bool operator==(const UploadFile&) const = default;
};
struct UploadEmailAttachment {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    std::uint64_t index = 0; // 0-based among the message's attachments
    bool operator==(const UploadEmailAttachment&) const = default;
};
using UploadSource = std::variant<UploadFile, UploadEmailAttachment>;

} // namespace qm::tasks
