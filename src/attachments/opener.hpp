#pragma once

#include <string>

#include "core/error.hpp"
#include "ports/desktop.hpp"

namespace qm::attachments {

// Starts the desktop's default handler for a file or URL: xdg-open, "gio open", gnome-open and
// kde-open are tried in this order until one starts. Each runs detached (a session of its own,
// standard input, output and error on /dev/null), is reaped by GLib and is never waited for;
// its exit status is not looked at. None started: Other with the error of the last attempt.
// Safe from any thread.
Result<void> start_desktop_opener(const std::string& target);

// The Opener port over start_desktop_opener.
class DesktopOpener final : public ports::Opener {
public:
    Result<void> open_path(const std::string& path) override { return start_desktop_opener(path); }
};

} // namespace qm::attachments
