#pragma once

#include <filesystem>
#include <optional>

namespace qm::settings {

// "icon.png" in the application's data directory; none when that directory cannot be resolved.
std::optional<std::filesystem::path> desktop_icon_path();

} // namespace qm::settings
