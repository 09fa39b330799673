#pragma once

#include "commands/invocation.hpp"

namespace qm::commands {

// Selects the command's handler by its exact name. Inline handlers answer before this returns, on
// the calling (main) thread; the others run as tasks on the async runtime and answer when they end.
// Returns false, leaving the invocation untouched, when no command has that name.
bool invoke_handler(Invocation& invocation);

} // namespace qm::commands
