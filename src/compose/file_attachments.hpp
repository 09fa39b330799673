#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment.hpp"
#include "core/error.hpp"

namespace qm::compose {

// The most bytes the local files of one message may hold together (15 MiB); equal passes.
inline constexpr std::uint64_t kAttachmentLimitBytes = 15728640;

// "Attachments are {:.1} MB; the limit is 15 MB in total.", the total in MiB with one decimal
// (a tie goes to the even digit).
std::string attachment_limit_text(std::uint64_t total_bytes);

// Asks the file system for each file's size (following symbolic links), in order, and adds them
// up, saturating at 2^64 - 1. A path that cannot be examined gives Other "{path}: {system text}";
// a total above the limit gives Other attachment_limit_text. Returns the total.
Result<std::uint64_t> check_attachment_sizes(std::span<const std::string> paths);

// The attachment name of a path: its last component, ill-formed UTF-8 replaced; "attachment"
// when the path has none ("", "/", "a/..").
std::string attachment_name_for_path(std::string_view path);

// Reading the draft's files, one step at a time: the paths left, and the bytes read so far.
struct FileAttachmentSteps {
    std::span<const std::string> remaining;
    std::uint64_t total = 0;
};

// The attachment of the next path: name, MIME type by the name's extension, and the whole file,
// read through the descriptor it was opened with. None when no path is left, or after storing the
// failure in `error`: Other "{path}: {system text}", "{path}: not a regular file" for a FIFO,
// device or socket, or the limit text when the file grew after the size check and the total passes
// the limit.
std::optional<attachments::Attachment> next_file_attachment(FileAttachmentSteps& steps, std::optional<AppError>& error);

// Every path's attachment in order; the first failure ends the collection.
Result<std::vector<attachments::Attachment>> read_file_attachments(std::span<const std::string> paths);

} // namespace qm::compose
