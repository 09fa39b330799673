#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "state/application.hpp"

namespace qm::app {

// The tray menu, top to bottom. Every item is enabled and has no accelerator.
struct TrayMenuEntry {
    enum class Kind { Item, CheckItem, Separator };
    Kind kind;
    std::string_view id;
    std::string_view label;
};
std::span<const TrayMenuEntry> tray_menu();

// "Quillmere", or "Quillmere — N unread" when count > 0.
std::string tray_tooltip(std::uint32_t count);

// Replaces the earlier start-at-login entry, reads whether start at login is on and builds the
// tray with the mark set to match. A tray that cannot be built is returned as the error.
Result<void> build_tray(const AppHandle& app, std::ostream& diagnostics);

// Switches start at login over (on when the state cannot be read) and returns the state after the
// attempt, which is what the check mark must show; errors count as off.
bool toggle_autostart(ports::Autostart& autostart, std::ostream& diagnostics);

// The menu handler: "open" shows the window, "autostart" toggles start at login and sets the mark,
// "quit" ends the program with status 0; other identifiers do nothing. Main thread.
void on_tray_menu(const AppHandle& app, std::string_view id, std::ostream& diagnostics);

} // namespace qm::app
