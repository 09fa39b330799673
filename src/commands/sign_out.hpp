#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

namespace qm::commands {

// Signs the account out and answers null.
async::Awaitable<Result<Json>> sign_out(CommandContext context, AccountArgs args);

} // namespace qm::commands
