#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"
#include "core/credential.hpp"
#include "settings/accounts.hpp"
#include "smtp/client.hpp"

namespace qm::commands {

// Sends the draft from its account with the account's stored credential and answers null. For a
// reply, \Answered is set on the replied message in the background once the server has taken
// the message.
async::Awaitable<Result<Json>> send_message(CommandContext context, SendMessageArgs args);

// Everything after the account and its credential are known: the size check, the files (read on
// the blocking pool), a forward's attachments, composing, the one SMTP exchange and, after the
// final reply, the write-back of \Answered. `options` are the SMTP client's (tests shorten its
// limits).
async::Awaitable<Result<void>> send_draft(AppHandle app, settings::AccountConfig account, Credential credential,
    compose::Draft draft, smtp::SmtpOptions options = {});

} // namespace qm::commands
