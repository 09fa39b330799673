/*
 * Shows an icon with a menu in the desktop's tray through a library opened at run time. build()
 * finds the library's functions, writes both icon images to disk and fills a GTK menu before it
 * creates the indicator that refers to them. It stores m_indicator last, so until a build succeeds
 * set_unread_count() has nothing to update and just reports success. A click goes from GTK's
 * "activate" signal through a MenuSlot to on_activate(), which hands the entry's id to the
 * application if that still exists.
 */
#include "host/tray.hpp"

#include <dlfcn.h>
#include <iostream>
#include <string_view>

#include <gtk/gtk.h>

#include "app/desktop_entry.hpp"
#include "app/icons.hpp"
#include "app/tray.hpp"
#include "core/paths.hpp"

namespace qm::host {
namespace {

// The indicator library's C interface, as far as it is used here. The library is loaded at run
// time so that the program builds without its development files.
using IndicatorNewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetIconFull = void (*)(void* indicator, const char* icon_name, const char* description);
using IndicatorSetTitle = void (*)(void* indicator, const char* title);

constexpr int kCategoryCommunications = 1;
constexpr int kStatusActive = 1;

// Tried in this order; the first one that loads and has every needed symbol is used.
constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
// Names without an extension: build() adds ".png" for the files, and the indicator is given the
// bare name, so both must come from these constants.
constexpr const char* kNormalIcon = "quillmere-tray";
constexpr const char* kUnreadIcon = "quillmere-tray-unread";

// Handler data for one menu entry, owned by its signal connection and deleted with it. The tray
// pointer is not owned, so the HostTray must outlive the menu's handlers.
struct MenuSlot {
    HostTray* tray;
    std::string id;
};

} // namespace

struct HostTray::Indicator {
    IndicatorNewWithPath new_with_path = nullptr;
    IndicatorSetStatus set_status = nullptr;
    IndicatorSetMenu set_menu = nullptr;
    IndicatorSetIconFull set_icon_full = nullptr;
    IndicatorSetTitle set_title = nullptr;
    void* object = nullptr;

    static Result<std::shared_ptr<Indicator>> load()
    {
        // Collects one reason per failed library, joined by "; ", so the final error explains
        // every attempt.
        std::string errors;
        for (const char* name : kLibraries) {
            // Kept loaded for the life of the process.
            void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!library) {
                errors += std::string(errors.empty() ? "" : "; ") + dlerror();
                continue;
            }
            // A fresh object for each library, so pointers from an incomplete one never mix with
            // those of the next.
            auto indicator = std::make_shared<Indicator>();
            bool complete = bind(library, "app_indicator_new_with_path", indicator->new_with_path)
                && bind(library, "app_indicator_set_status", indicator->set_status)
                && bind(library, "app_indicator_set_menu", indicator->set_menu)
                && bind(library, "app_indicator_set_icon_full", indicator->set_icon_full)
                && bind(library, "app_indicator_set_title", indicator->set_title);
            if (complete)
                return indicator;
            errors += std::string(errors.empty() ? "" : "; ") + name + ": missing symbols";
        }
        return std::unexpected(AppError::other("tray: no indicator library: " + errors));
    }

private:
    // F is deduced from the field, so the cast follows the declared pointer type; nothing checks
    // that type against the library's real function.
    template <class F>
    static bool bind(void* library, const char* symbol, F& slot)
    {
        slot = reinterpret_cast<F>(dlsym(library, symbol));
        return slot != nullptr;
    }
};

Result<void> HostTray::build(bool autostart_checked)
{
    // Comes first, so that without a library no files are written and no menu is created.
    QM_TRY(auto indicator, Indicator::load());

    // The indicator loads its images by name from a directory of ours.
    QM_TRY(auto data_dir, app_data_dir());
    auto icon_dir = data_dir / "tray";
    auto fail = [](const AppError& error) { return std::unexpected(AppError::other("tray icons: " + error.text())); };
    if (auto made = app::make_directories(icon_dir); !made)
        return fail(made.error());
    if (auto written = app::write_whole_file(icon_dir / (std::string(kNormalIcon) + ".png"), app::builtin_tray_icon()); !written)
        return fail(written.error());
    if (auto written = app::write_whole_file(icon_dir / (std::string(kUnreadIcon) + ".png"), app::builtin_tray_unread_icon());
        !written)
        return fail(written.error());

    m_menu = GTK_MENU(gtk_menu_new());
    // A new menu has only a floating reference; sinking it gives this object a reference of its
    // own.
    g_object_ref_sink(m_menu);
    for (const auto& entry : app::tray_menu()) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
        case app::TrayMenuEntry::Kind::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case app::TrayMenuEntry::Kind::Item:
            item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
            break;
        case app::TrayMenuEntry::Kind::CheckItem:
            item = gtk_check_menu_item_new_with_label(std::string(entry.label).c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), autostart_checked);
            break;
        }
        if (entry.kind != app::TrayMenuEntry::Kind::Separator) {
            // Connected after the initial mark is set, so setting it ran no handler.
            gulong handler = g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                new MenuSlot {this, std::string(entry.id)},
                [](gpointer data, GClosure*) { delete static_cast<MenuSlot*>(data); }, GConnectFlags(0));
            // set_autostart_checked() needs the item and its handler id together, to silence
            // exactly this handler.
            if (entry.kind == app::TrayMenuEntry::Kind::CheckItem) {
                m_autostart_item = GTK_CHECK_MENU_ITEM(item);
                m_autostart_handler = handler;
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
    }
    gtk_widget_show_all(GTK_WIDGET(m_menu));

    indicator->object = indicator->new_with_path("quillmere", kNormalIcon, kCategoryCommunications, icon_dir.c_str());
    if (!indicator->object)
        return std::unexpected(AppError::other("tray: the indicator could not be created"));
    const std::string tooltip = app::tray_tooltip(0);
    indicator->set_icon_full(indicator->object, kNormalIcon, tooltip.c_str());
    indicator->set_title(indicator->object, tooltip.c_str());
    indicator->set_menu(indicator->object, m_menu);
    // An indicator starts out hidden, so it is activated last, once its icon, title and menu are
    // in place.
    indicator->set_status(indicator->object, kStatusActive);
    m_indicator = std::move(indicator);
    return {};
}

void HostTray::on_activate(void*, void* data)
{
    auto* slot = static_cast<MenuSlot*>(data);
    // The lock keeps the application alive during the call; once it is gone, a click does nothing.
    if (auto app = slot->tray->m_app.lock())
        app::on_tray_menu(app, slot->id, std::cerr);
}

void HostTray::set_autostart_checked(bool checked)
{
    if (!m_autostart_item)
        return;
    // Setting the mark activates the item; the handler must not toggle start at login again.
    g_signal_handler_block(m_autostart_item, m_autostart_handler);
    gtk_check_menu_item_set_active(m_autostart_item, checked);
    g_signal_handler_unblock(m_autostart_item, m_autostart_handler);
}

Result<void> HostTray::set_unread_count(std::uint32_t count)
{
    if (!m_indicator)
        return {};
    // The indicator protocol has no tooltip of its own here: hosts show the title and the icon's
    // description instead.
    const std::string tooltip = app::tray_tooltip(count);
    // A count of 0 shows the normal icon, 1 or more the unread one; the number itself appears only
    // in the text.
    m_indicator->set_icon_full(m_indicator->object, count > 0 ? kUnreadIcon : kNormalIcon, tooltip.c_str());
    m_indicator->set_title(m_indicator->object, tooltip.c_str());
    return {};
}

void HostTray::quit(int status)
{
    // Stored before the main loop is told to end, so quit_status() has it by the time the loop
    // returns. Without a default application the status is only recorded.
    m_quit_status = status;
    if (GApplication* application = g_application_get_default())
        g_application_quit(application);
}

} // namespace qm::host
