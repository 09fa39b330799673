#pragma once

#include <string>

#include "app/ports.hpp"
#include "core/error.hpp"

namespace qm::attachments {

// Starts the desktop's default handler for a file or URL: xdg-open, "gio open", gnome-open and
// kde-open are tried in this order until one starts. Each runs detached (a session of its own,
// standard input, output and error on /dev/null), is reaped by GLib and is never waited for;
// its exit status is not looked at. None started: Other with the error of the last attempt.
// Safe from any thread.
Result<void> start_desktop_opener(const std::string& target);

// The Opener port over start_desktop_opener.
class DesktopOpener final : public app::Opener {
public:
    Result<void> open_path(const std::string& path) override { return start_desktop_opener(path); }
};

} // namespace qm::attachments
