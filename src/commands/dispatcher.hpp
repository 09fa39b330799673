#pragma once

#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/invocation.hpp"

namespace qm::commands {

// Selects the command's handler by its exact name. Inline handlers answer before this returns, on
// the calling (main) thread; the others run as tasks on the async runtime and answer when they end.
// Returns false, leaving the invocation untouched, when no command has that name.
bool invoke_handler(Invocation& invocation);

// The commands that have a handler now, with how the dispatcher runs each.
std::vector<CommandSpec> wired_commands();

// The refusal of a command that needs the application state before the setup step registered it.
std::string state_not_registered_text(std::string_view command);

} // namespace qm::commands
