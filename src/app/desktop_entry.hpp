#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::app {

// Writes the built-in icon (every start) and the hidden desktop entry "quillmere.desktop" under
// the data base's "applications" directory. The entry is rewritten, and the desktop's menu cache
// rebuilt, only when its text changed.
Result<void> install_desktop_entry();

enum class EntryWrite { Unchanged, Rewritten };
// install_desktop_entry without starting the menu-cache rebuild; says whether the entry was written.
Result<EntryWrite> write_desktop_files();

// The entry's text for the given executable and icon paths.
std::string desktop_entry_text(const std::filesystem::path& executable, const std::filesystem::path& icon);

// The escapes of a desktop-entry string value: backslash, line feed, tab and carriage return.
std::string escape_desktop_string(std::string_view value);
// One argument of an Exec value, in double quotes, with the quoting escapes (double quote, backtick,
// dollar sign, backslash) and "%" doubled. The result still needs escape_desktop_string.
std::string quote_exec_argument(std::string_view argument);

// The absolute path of the running executable.
Result<std::filesystem::path> current_executable();

// Replaces the file's content, creating it when missing; errors carry the operating system's text.
Result<void> write_whole_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text);

// Creates the directory with all missing ancestors.
Result<void> make_directories(const std::filesystem::path& dir);

} // namespace qm::app
