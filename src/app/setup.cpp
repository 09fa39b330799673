#include "app/setup.hpp"

#include <iostream>

#include "app/desktop_entry.hpp"
#include "app/tray.hpp"

namespace qm::app {

Result<void> setup_app(const AppHandle& app)
{
    app->manage(std::make_shared<AppState>());
    mark_ready();

    if (auto installed = install_desktop_entry(); !installed)
        std::cerr << "could not install desktop entry/icon: " << app_error_display(installed.error()) << '\n';
    QM_TRY_VOID(build_tray(app, std::cerr));

    if (!launched_hidden(app->args()))
        app->window().show_main_window();
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

} // namespace qm::app
