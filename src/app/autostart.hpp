#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ports/desktop.hpp"

namespace qm::app {

// Start at login through a desktop entry "Quillmere.desktop" in the "autostart" directory of the
// config base, launching the running executable with the given arguments. On when that file exists.
class XdgAutostart final : public ports::Autostart {
public:
    explicit XdgAutostart(std::vector<std::string> launch_args)
        : m_launch_args(std::move(launch_args))
    {
    }

    Result<bool> is_enabled() override;
    Result<void> enable() override;
    Result<void> disable() override;

    static Result<std::filesystem::path> entry_path();

private:
    std::vector<std::string> m_launch_args;
};

std::string autostart_entry_text(const std::filesystem::path& executable, const std::vector<std::string>& launch_args);

// The earlier release's start-at-login entry, "Brovan.desktop", found under the legacy config base
// rule. When it could be deleted, start at login is switched on under the current name; a failure
// to do so is reported on `diagnostics`.
void replace_legacy_autostart(ports::Autostart& autostart, std::ostream& diagnostics);

} // namespace qm::app
