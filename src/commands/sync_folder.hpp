#pragma once

#include <memory>
#include <string>

#include "commands/args.hpp"
#include "commands/handler.hpp"
#include "imap/session.hpp"

namespace qm::commands {

// Synchronises one folder under the account's lock and answers its newest 500 cached messages.
// For "INBOX" the still open session goes on to prefetch_task.
async::Awaitable<Result<Json>> sync_folder(CommandContext context, AccountFolderArgs args);

// Downloads missing INBOX bodies on `session` (INBOX selected) unless another INBOX prefetch of
// the account runs, then logs out. Owns the session; reports only a line on standard error.
async::Awaitable<void> prefetch_task(AppHandle app, std::string account, std::unique_ptr<imap::Session> session);

} // namespace qm::commands
