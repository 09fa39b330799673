/*
 * Switches start at login on and off through the presence of one desktop entry file. enable writes
 * it, disable unlinks it and is_enabled only checks that the path exists, without reading the
 * contents. The legacy replacement removes the old file itself and then goes through the Autostart
 * interface.
 */
#include "app/autostart.hpp"

#include <cerrno>
#include <ostream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "app/desktop_entry.hpp"
#include "core/paths.hpp"

namespace qm::app {

Result<std::filesystem::path> XdgAutostart::entry_path()
{
    QM_TRY(auto base, app_base_dir(XdgBase::Config));
    return base / "autostart" / "Quillmere.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& executable, const std::vector<std::string>& launch_args)
{
    // Quoting for the command line comes first and escaping as a desktop string second, because a
    // reader undoes them in reverse. A `$` in the path becomes `\$` and then `\\$`.
    std::string exec = quote_exec_argument(executable.native());
    for (const auto& arg : launch_args)
        exec += " " + quote_exec_argument(arg);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Comment=Start Quillmere at login\n"
           "Exec="
        + escape_desktop_string(exec)
        + "\n"
          "Terminal=false\n";
}

Result<bool> XdgAutostart::is_enabled()
{
    QM_TRY(auto path, entry_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return true;
    // ENOTDIR means a parent in the path is not a directory, so the entry cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return std::unexpected(AppError::other(std::system_category().message(errno)));
}

Result<void> XdgAutostart::enable()
{
    QM_TRY(auto path, entry_path());
    QM_TRY(auto executable, current_executable());
    QM_TRY_VOID(make_directories(path.parent_path()));
    return write_whole_file(path, autostart_entry_text(executable, m_launch_args));
}

Result<void> XdgAutostart::disable()
{
    QM_TRY(auto path, entry_path());
    // An entry that is already gone counts as success, so disabling twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(AppError::other(std::system_category().message(errno)));
    return {};
}

void replace_legacy_autostart(ports::Autostart& autostart, std::ostream& diagnostics)
{
    auto base = xdg_base_dir(XdgBase::Config);
    if (!base)
        return;
    // The unlink is both test and removal: enable runs only when an old entry was really deleted,
    // so start at login is not switched on for someone who never had it.
    if (::unlink((*base / "autostart" / "Brovan.desktop").c_str()) != 0)
        return;
    if (auto enabled = autostart.enable(); !enabled)
        diagnostics << "could not re-enable autostart: " << app_error_display(enabled.error()) << '\n';
}

} // namespace qm::app
