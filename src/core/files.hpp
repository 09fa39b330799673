#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm {

// Reads a whole file that must be UTF-8 text. Errors are Other with the system's error text alone.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file's content in one step: the text goes to a new file in the same directory,
// which is flushed to disk and then renamed over the old one, so a crash or a full disk leaves
// either the old or the new content, never a torn file. Temporary files that writers of this path
// which no longer run left behind are removed first. The directory must exist.
// Errors are Other with the system's error text alone.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Temporary files named PREFIX PID "-" ... SUFFIX are a writer's own until it renames them; a
// writer killed before that leaves its file behind. Removes those in `dir` whose process no longer
// exists, so repeated crashes do not pile them up; a live one's (this process's included) may
// still be in use. Failures are ignored: the sweep only tidies.
void remove_dead_writers_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix = {});

// Creates the directory with every missing ancestor. Errors are Other with the system's text.
Result<void> create_directories(const std::filesystem::path& dir);

} // namespace qm
