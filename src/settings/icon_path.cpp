/*
 * Builds the icon's path without checking that the file exists.
 */
#include "settings/icon_path.hpp"

#include "core/paths.hpp"

namespace qm::settings {

std::optional<std::filesystem::path> desktop_icon_path()
{
    auto dir = app_data_dir();
    if (!dir)
        return std::nullopt;
    return *dir / "icon.png";
}

} // namespace qm::settings
