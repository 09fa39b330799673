#include "app/setup.hpp"

namespace qm::app {

Result<void> setup_app(const AppHandle& app)
{
    app->manage(std::make_shared<AppState>());
    mark_ready();

    if (!launched_hidden(app->args()))
        app->window().show_main_window();
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

} // namespace qm::app
