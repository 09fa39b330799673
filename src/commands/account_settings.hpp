#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

namespace qm::commands {

// Adds or replaces a password account after its server checks; the login is always the password,
// whatever the account's auth says.
async::Awaitable<Result<Json>> save_account(CommandContext context, SaveAccountArgs args);

// Renames the account's sender; touches nothing but "accounts.json".
Result<Json> set_display_name(const CommandContext& context, SetDisplayNameArgs args);

} // namespace qm::commands
