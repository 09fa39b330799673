#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

// The commands of attachments, local files and the image-trust lists. save_attachment,
// open_attachment and pick_files are spawned and do their file steps on the blocking pool;
// describe_files, get_image_trust and set_image_trust answer inline.
namespace qm::commands {

async::Awaitable<Result<Json>> save_attachment(CommandContext context, AttachmentRefArgs args);
async::Awaitable<Result<Json>> open_attachment(CommandContext context, AttachmentRefArgs args);
async::Awaitable<Result<Json>> pick_files(CommandContext context, NoArgs args);
Result<Json> describe_files(const CommandContext& context, DescribeFilesArgs args);
Result<Json> get_image_trust(const CommandContext& context, NoArgs args);
Result<Json> set_image_trust(const CommandContext& context, SetImageTrustArgs args);

} // namespace qm::commands
