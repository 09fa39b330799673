#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commands/args.hpp"
#include "commands/handler.hpp"
#include "imap/session.hpp"

namespace qm::commands {

// A synchronisation of the folder that a watcher (or an earlier call) completed this recently,
// with the server reporting the folder unchanged since, is not repeated: at start-up the page asks
// for the folder that the INBOX watcher has just brought in line.
inline constexpr std::chrono::seconds kRefreshReuse {10};

// Synchronises one folder under the account's lock and answers its newest 500 cached messages.
// New mail and flags that a synchronisation moments before brought in, with the folder's server
// state unchanged since, are not fetched again. For "INBOX" the still open session goes on to
// prefetch_task.
async::Awaitable<Result<Json>> sync_folder(CommandContext context, AccountFolderArgs args);

// Downloads missing INBOX bodies on `session` (INBOX selected) unless another INBOX prefetch of
// the account runs, then logs out. Owns the session; reports only a line on standard error.
async::Awaitable<void> prefetch_task(AppHandle app, std::string account, std::unique_ptr<imap::Session> session);

} // namespace qm::commands
