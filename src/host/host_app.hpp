#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/description.hpp"
#include "commands/invocation.hpp"
#include "core/error.hpp"
#include "state/application.hpp"

namespace qm::host {

using InvokeHandler = std::function<bool(commands::Invocation&)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;
using SecondInstanceHook =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string working_dir)>;

// Collects the facilities and hooks of the desktop application, then builds it and runs its event
// loop. Registering only records; everything is set up by run().
class AppBuilder {
public:
    AppBuilder& single_instance(SecondInstanceHook hook);
    AppBuilder& autostart(std::vector<std::string> launch_args);
    AppBuilder& opener();
    AppBuilder& dialogs();
    AppBuilder& invoke_handler(InvokeHandler handler);
    AppBuilder& setup(SetupHook hook);

    // Builds the application from the description and runs the event loop on the calling thread.
    // Returns the loop's exit status; a second instance hands over and returns 0.
    int run(const app::AppDescription& description, int argc, char** argv);

private:
    SecondInstanceHook m_second_instance;
    std::vector<std::string> m_autostart_args;
    bool m_opener = false;
    bool m_dialogs = false;
    InvokeHandler m_invoke;
    SetupHook m_setup;
};

} // namespace qm::host
