#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"
#include "message/view.hpp"

// The commands that show a message: peek_message never changes its read state, open_message
// marks it read in the cache and on the server before the view is built. Neither takes the
// account lock; each opens its own session when the cache lacks the bytes.
namespace qm::commands {

// The view as the page gets it: {"uid", "subject", "from", "fromAddress", "to", "cc", "replyTo",
// "date", "messageId", "references", "quoteText", "html", "text", "hasRemoteContent",
// "attachments": [{"name", "mime", "size"}]}, absent values null.
Json message_view_json(message::MessageView view);

async::Awaitable<Result<Json>> peek_message(CommandContext context, MessageRefArgs args);
async::Awaitable<Result<Json>> open_message(CommandContext context, MessageRefArgs args);

} // namespace qm::commands
