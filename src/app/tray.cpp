/*
 * Defines the tray's menu and tooltip and connects its items to the window, tray and autostart
 * ports. The identifiers in the menu table are the ones on_tray_menu compares against, so both
 * must change together.
 */
#include "app/tray.hpp"

#include <ostream>

#include "app/autostart.hpp"

namespace qm::app {

std::span<const TrayMenuEntry> tray_menu()
{
    using Kind = TrayMenuEntry::Kind;
    // Static storage keeps the returned span valid after the call.
    static constexpr TrayMenuEntry entries[] = {
        {Kind::Item, "open", "Open Quillmere"},
        {Kind::Separator, "", ""},
        {Kind::CheckItem, "autostart", "Start at login"},
        {Kind::Separator, "", ""},
        {Kind::Item, "quit", "Quit Quillmere"},
    };
    return entries;
}

std::string tray_tooltip(std::uint32_t count)
{
    if (count == 0)
        return "Quillmere";
    return "Quillmere \u2014 " + std::to_string(count) + " unread";
}

Result<void> build_tray(const AppHandle& app, std::ostream& diagnostics)
{
    bool autostart_on = false;
    if (auto* autostart = app->autostart()) {
        // Runs before the query, so the mark reflects the state after the replacement.
        replace_legacy_autostart(*autostart, diagnostics);
        autostart_on = autostart->is_enabled().value_or(false);
    }
    if (auto* tray = app->tray())
        return tray->build(autostart_on);
    // Having no tray port counts as success, and start-up continues.
    return {};
}

bool toggle_autostart(ports::Autostart& autostart, std::ostream& diagnostics)
{
    auto switched = autostart.is_enabled().value_or(false) ? autostart.disable() : autostart.enable();
    if (!switched)
        diagnostics << "autostart toggle failed: " << app_error_display(switched.error()) << '\n';
    // Asked again instead of inverting the earlier answer: when enable() fails, the mark has to
    // stay off.
    return autostart.is_enabled().value_or(false);
}

void on_tray_menu(const AppHandle& app, std::string_view id, std::ostream& diagnostics)
{
    if (id == "open") {
        app->window().show_main_window();
    } else if (id == "quit") {
        if (auto* tray = app->tray())
            tray->quit(0);
    } else if (id == "autostart") {
        auto* autostart = app->autostart();
        // Without an autostart port this is false, and the mark is still set to off.
        bool on = autostart && toggle_autostart(*autostart, diagnostics);
        if (auto* tray = app->tray())
            tray->set_autostart_checked(on);
    }
}

} // namespace qm::app
