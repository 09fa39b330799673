#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

// The commands that read the mail cache. They never open an IMAP session nor take an account lock.
namespace qm::commands {

async::Awaitable<Result<Json>> list_folders(CommandContext context, NoArgs);
async::Awaitable<Result<Json>> list_cached(CommandContext context, AccountFolderArgs args);
async::Awaitable<Result<Json>> search_messages(CommandContext context, SearchMessagesArgs args);
async::Awaitable<Result<Json>> find_message(CommandContext context, FindMessageArgs args);
Result<Json> notification_target(const CommandContext& context, NotificationTargetArgs args);

} // namespace qm::commands
