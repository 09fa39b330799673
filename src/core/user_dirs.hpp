#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The desktop's user directories ("user-dirs.dirs" in the XDG config base directory). Read anew
// on every call: GLib's own look-up caches them for the life of the process.
namespace qm {

// The directory that the file's last XDG_{name}_DIR line names: "$HOME/…" (relative to the home
// directory) or an absolute path, in double quotes with backslash escapes. None when the file or
// the line is missing, the value has neither form, or it is "$HOME" alone (the desktop's way of
// turning the directory off).
std::optional<std::filesystem::path> user_special_dir(std::string_view name);

// The parse behind user_special_dir, on the file's text.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view name, const std::filesystem::path& home);

} // namespace qm
