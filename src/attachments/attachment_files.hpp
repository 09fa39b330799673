#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "state/application.hpp"

// The file steps of saving and opening attachments, shared with the task-attachment commands.
// The functions that touch files block: call them from the blocking pool.
namespace qm::attachments {

// The subdirectory `name` of "attachments" in the application's cache directory, created with
// every missing parent. No cache directory: Other "unknown path"; creation fails: Other with the
// system's text.
Result<std::filesystem::path> attachments_dir(std::string_view name);

// The local path of a "file:" URI; none for any other URI.
std::optional<std::filesystem::path> local_path_from_uri(const std::string& uri);

// Shows the save dialog from the blocking pool: title "Save attachment", the sanitised name as the
// default, the user's download directory as the start when the desktop defines one. None when the
// user cancelled; a choice that is no local file: Other "no local file path".
async::Awaitable<Result<std::optional<std::filesystem::path>>> ask_save_path(AppHandle app, std::string name);

// Writes the bytes to the path, creating the file or truncating and replacing it. Errors, a full
// disk at close included, are Other with the system's text.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes as `name` inside `dir` without following a symbolic link at either: the
// directory is opened with O_NOFOLLOW, the bytes go to a new temporary file in it that is then
// renamed over the name (removed again when the write fails). A reader of the previous file keeps
// it; two writers never mix their bytes. Returns the file's path. Errors: Other with the system's
// text.
Result<std::filesystem::path> replace_file_in(const std::filesystem::path& dir, const std::string& name, std::string_view bytes);

// Opens the file with the desktop's default handler through the opener port: its metadata is read
// first. Failures: Other "Could not open {path}: {why}".
Result<void> open_with_desktop(ports::Opener* opener, const std::filesystem::path& path);

} // namespace qm::attachments
