#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace qm {

enum class XdgBase { Config, Cache, Data };

// The base directory for the one-time legacy steps: any non-empty value of the variable, else
// $HOME joined with the fallback suffix; none when neither is set. Reads the environment only.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* fallback);
std::optional<std::filesystem::path> xdg_base_dir(XdgBase base);

// The base directory for the application's own files: the variable counts only when it holds an
// absolute path; otherwise the fallback under the home directory ($HOME when non-empty, else the
// home directory of the user's account entry).
Result<std::filesystem::path> app_base_dir(XdgBase base);

// The home directory: $HOME when non-empty, else that of the user's account entry.
std::optional<std::filesystem::path> home_dir();

// The application's own directories: the base joined with the application identifier.
// Nothing is created.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_cache_dir();
Result<std::filesystem::path> app_data_dir();

} // namespace qm
