#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

namespace qm::commands {

// {email: ["INBOX", watched folders...]} for every account, keyed and ordered by e-mail bytes.
async::Awaitable<Result<Json>> get_watched_folders(CommandContext context, NoArgs args);

// Turns watching of one folder on or off, storing the account's watched set explicitly, and wakes
// the watcher supervisor once the file is written. "INBOX" is always watched.
async::Awaitable<Result<Json>> set_folder_watched(CommandContext context, SetFolderWatchedArgs args);

} // namespace qm::commands
