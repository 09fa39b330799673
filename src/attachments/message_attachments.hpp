#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "message/view.hpp"

// The attachments of a message as the reader lists them: the same parts in the same order, so
// that an index of the view's "attachments" names the same attachment here.
namespace qm::attachments {

// The record of one listed part of `raw`: its attachment name, MIME type and content.
Attachment next_attachment(const message::AttachmentPart& part, std::string_view raw);

// Every listed attachment. Bytes the MIME parser rejects: Other "Could not parse message.".
Result<std::vector<Attachment>> message_attachments(std::string_view raw);

// The attachment at `index` of the raw message; only that one is decoded. An index at or past
// the end: Other "Attachment not found.".
Result<Attachment> attachment_at(std::string_view raw, std::uint64_t index);

// The attachment at `index` of a message, its bytes from the cache or fetched once from the
// server (and stored). Parsing runs on the blocking pool. Errors of loading pass unchanged.
async::Awaitable<Result<Attachment>> attachment_bytes(
    db::Pool pool, std::string account, std::string folder, std::uint32_t uid, std::uint64_t index);

} // namespace qm::attachments
