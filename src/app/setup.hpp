#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "state/application.hpp"

namespace qm::app {

// The setup step: runs once on the main thread when the event loop is ready and the window "main"
// exists hidden. An error ends the program.
Result<void> setup_app(const AppHandle& app);

// Lets a notification's "mark-read" action add \Seen on the server; the setup step's first act.
void install_seen_write_back();

// The single-instance callback: a second launch brings the running window forward, whatever its
// arguments.
void on_second_instance(const AppHandle& app);

// Whether any argument, the program path included, is exactly "--hidden".
bool launched_hidden(const std::vector<std::string>& args);

} // namespace qm::app
