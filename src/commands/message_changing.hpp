#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

// The commands that change messages. The flag commands change the cache and leave the server to
// the background write-back; delete_message works on the server first and drops the cached row
// only once the server did its part. None takes the account lock.
namespace qm::commands {

async::Awaitable<Result<Json>> set_read(CommandContext context, SetReadArgs args);
async::Awaitable<Result<Json>> mark_all_read(CommandContext context, AccountFolderArgs args);
// True when the message was in Trash and is gone for good, false when it was moved to Trash.
async::Awaitable<Result<Json>> delete_message(CommandContext context, MessageRefArgs args);

} // namespace qm::commands
