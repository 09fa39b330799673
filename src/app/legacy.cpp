/*
 * Carries the per-user directories of an earlier identifier over to the current one by renaming
 * them, and unlinks an old menu entry. Each base directory is handled separately, so a failure in
 * one does not keep the others from moving.
 */
#include "app/legacy.hpp"

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/identity.hpp"
#include "core/paths.hpp"

namespace qm::app {

void move_legacy_dirs(std::ostream& diagnostics)
{
    for (auto base : {XdgBase::Config, XdgBase::Cache, XdgBase::Data}) {
        auto dir = xdg_base_dir(base);
        if (!dir)
            continue;
        auto old_dir = *dir / kLegacyAppId;
        auto new_dir = *dir / kAppId;
        struct stat st {};
        // stat follows links: a link to a directory counts as one, and the rename moves the link.
        if (stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // Anything stat finds under the new name, even a plain file, leaves the old directory
        // where it is.
        if (stat(new_dir.c_str(), &st) == 0)
            continue;
        if (std::rename(old_dir.c_str(), new_dir.c_str()) != 0) {
            // Fetched before any stream output, which could change errno.
            auto message = std::system_category().message(errno);
            diagnostics << "could not move " << old_dir.native() << " to " << new_dir.native() << ": " << message
                        << '\n';
        }
    }
}

void delete_legacy_desktop_entry()
{
    if (auto dir = xdg_base_dir(XdgBase::Data))
        ::unlink((*dir / "applications" / "brovan.desktop").c_str());
}

} // namespace qm::app
