/*
 * Parses a raw message and turns its listed parts into attachment records. Both lookups number the
 * parts through the same listing call, so index 2 in one is element 2 of the other. The
 * asynchronous form loads the raw bytes first and then hands the parsing to the blocking pool.
 */
#include "attachments/message_attachments.hpp"

#include "core/async/blocking.hpp"
#include "message/parsed_message.hpp"
#include "sync/raw_message.hpp"

namespace qm::attachments {

Attachment next_attachment(const message::AttachmentPart& part, std::string_view raw)
{
    return {message::attachment_name(part.part), part.mime_type, message::part_content(part, raw)};
}

Result<std::vector<Attachment>> message_attachments(std::string_view raw)
{
    QM_TRY(auto parsed, message::parse_message_in_place(raw));
    std::vector<Attachment> out;
    for (const auto& part : message::listed_attachments(message::view_parts(parsed)))
        out.push_back(next_attachment(part, raw));
    return out;
}

Result<Attachment> attachment_at(std::string_view raw, std::uint64_t index)
{
    QM_TRY(auto parsed, message::parse_message_in_place(raw));
    const auto parts = message::listed_attachments(message::view_parts(parsed));
    // Compared before the cast to size_t, so narrowing cannot turn a too large index into a valid
    // one.
    if (index >= parts.size())
        return std::unexpected(AppError::other("Attachment not found."));
    return next_attachment(parts[static_cast<std::size_t>(index)], raw);
}

async::Awaitable<Result<Attachment>> attachment_bytes(
    db::Pool pool, std::string account, std::string folder, std::uint32_t uid, std::uint64_t index)
{
    QM_CO_TRY(auto raw, co_await sync::raw_message(std::move(pool), std::move(account), std::move(folder), uid));
    // The task owns the message bytes, since attachment_at only gets a view of them while it runs
    // on the pool.
    auto pick = [raw = std::move(raw), index] { return attachment_at(raw, index); };
    co_return co_await async::run_blocking(std::move(pick));
}

} // namespace qm::attachments
