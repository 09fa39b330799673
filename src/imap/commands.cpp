/*
 * Wraps the session's commands as the operations the program uses. Each one that talks to the
 * server awaits a Session method and passes the outcome through mapped, so callers see application
 * errors instead of client errors. The fetches also reduce raw replies to the values asked for.
 * Nothing is kept between calls here: the selected folder and an IDLE in progress belong to the
 * session, so the order of calls matters.
 */
#include "imap/commands.hpp"

#include "core/utf8.hpp"
#include "imap/fetch_merge.hpp"
#include "message/message_id.hpp"

namespace qm::imap {
namespace {

// Moves the value or the error out of the client's result. The void case needs its own branch
// because there is no value to move.
template <class T>
Result<T> mapped(ClientResult<T> result)
{
    if (!result)
        return std::unexpected(imap_error(std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// Builds a UID set without ranges: 3, 4 and 9 give "3,4,9". An empty list gives an empty string,
// which is no valid set, so callers return before they get here.
std::string join_uids(const std::vector<std::uint32_t>& uids)
{
    std::string out;
    for (auto uid : uids) {
        if (!out.empty())
            out += ',';
        out += std::to_string(uid);
    }
    return out;
}

} // namespace

std::vector<std::string> uids_to_strings(const std::vector<std::uint32_t>& uids)
{
    std::vector<std::string> out;
    out.reserve(uids.size());
    for (auto uid : uids)
        out.push_back(std::to_string(uid));
    return out;
}

Awaitable<Result<MailboxStatus>> select_folder(Session& session, std::string_view folder)
{
    co_return mapped(co_await session.select(folder));
}

// The folder is only handed on to the summaries and is not selected here, so it must name the
// folder already selected. With by_uid false, the set holds sequence numbers.
Awaitable<Result<std::vector<FetchedHeader>>> fetch_headers(
    Session& session, std::string_view folder, std::string_view set, bool by_uid)
{
    // PEEK keeps the server from setting \Seen merely because a header was fetched.
    QM_CO_TRY(auto replies, mapped(co_await session.fetch(set, "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", by_uid)));
    HeaderParser parser;
    std::vector<FetchedHeader> out;
    out.reserve(replies.size());
    // One summary per message, and only with its header: an unsolicited flags-only FETCH never
    // becomes a blank message.
    for (const auto& reply : merge_fetch_replies(std::move(replies)))
        if (reply.header)
            if (auto header = summary_from_fetch(parser, reply, folder))
                out.push_back(std::move(*header));
    co_return out;
}

Awaitable<Result<std::vector<std::pair<std::uint32_t, std::string>>>> fetch_body(
    Session& session, const std::vector<std::uint32_t>& uids)
{
    std::vector<std::pair<std::uint32_t, std::string>> out;
    if (uids.empty())
        co_return out;
    QM_CO_TRY(auto replies, mapped(co_await session.fetch(join_uids(uids), "(UID BODY.PEEK[])", true)));
    // A reply counts only when it carries both a UID and a body, which leaves out unsolicited flag
    // updates.
    for (auto& reply : replies)
        if (reply.uid && reply.body)
            out.emplace_back(*reply.uid, std::move(*reply.body));
    co_return out;
}

Awaitable<Result<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>>> fetch_envelope_ids(
    Session& session, const std::vector<std::uint32_t>& uids)
{
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
    // An empty set is not valid IMAP; there is nothing to ask.
    if (uids.empty())
        co_return out;
    QM_CO_TRY(auto replies, mapped(co_await session.fetch(join_uids(uids), "(UID ENVELOPE)", true)));
    for (const auto& reply : replies) {
        if (!reply.uid)
            continue;
        // A message without a usable Message-ID still gets an entry, with none as its id, so
        // callers can tell it from a UID the server did not answer.
        std::optional<std::string> id;
        // The server's bytes need not be valid UTF-8, so they are repaired before they are
        // normalised.
        if (reply.envelope && reply.envelope->message_id)
            id = message::normalize_message_id(repair_utf8(*reply.envelope->message_id));
        out.emplace_back(*reply.uid, std::move(id));
    }
    co_return out;
}

// The flags come as a bare list separated by spaces, such as \Seen \Flagged; the parentheses are
// added here. SILENT asks the server not to send the new flags back.
Awaitable<Result<void>> store_flags(Session& session, std::string_view set, std::string_view flags)
{
    co_return mapped(co_await session.uid_store(set, "+FLAGS.SILENT (" + std::string(flags) + ")"));
}

Awaitable<Result<void>> store_flags_uid(Session& session, std::uint32_t uid, std::string_view flags)
{
    // Awaited here rather than handed on, because store_flags takes a view and the temporary
    // string must live until the command is done.
    co_return co_await store_flags(session, std::to_string(uid), flags);
}

Awaitable<Result<void>> remove_flags(Session& session, std::string_view set, std::string_view flags)
{
    co_return mapped(co_await session.uid_store(set, "-FLAGS.SILENT (" + std::string(flags) + ")"));
}

Awaitable<Result<void>> remove_flags_uid(Session& session, std::uint32_t uid, std::string_view flags)
{
    co_return co_await remove_flags(session, std::to_string(uid), flags);
}

Awaitable<Result<void>> expunge_uid(Session& session, std::uint32_t uid)
{
    // The flag has to come first, since an expunge removes only messages marked \Deleted. If a
    // later step fails, the message stays in the folder with that mark.
    QM_CO_TRY_VOID(co_await store_flags_uid(session, uid, "\\Deleted"));
    QM_CO_TRY(auto caps, co_await capabilities(session));
    if (has_capability(caps, "UIDPLUS"))
        co_return mapped(co_await session.uid_expunge(std::to_string(uid)));
    co_return mapped(co_await session.expunge());
}

Awaitable<Result<std::vector<std::string>>> capabilities(Session& session)
{
    co_return mapped(co_await session.capability());
}

// Unlike expunge_uid, this does not ask for the server's capabilities first.
Awaitable<Result<void>> move_uid(Session& session, std::uint32_t uid, std::string_view destination)
{
    co_return mapped(co_await session.uid_move(std::to_string(uid), destination));
}

Awaitable<Result<void>> copy_uid(Session& session, std::uint32_t uid, std::string_view destination)
{
    co_return mapped(co_await session.uid_copy(std::to_string(uid), destination));
}

Awaitable<Result<std::vector<ListData>>> list_all(Session& session)
{
    // The pattern * matches at every level of the hierarchy, so nested mailboxes are listed too.
    co_return mapped(co_await session.list("", "*"));
}

Awaitable<Result<NamespaceData>> namespaces(Session& session)
{
    co_return mapped(co_await session.namespaces());
}

Awaitable<Result<void>> logout(Session& session)
{
    co_return mapped(co_await session.logout());
}

// Opens an IDLE; idle_wait then reports events, and idle_done must end it before another command
// is sent.
Awaitable<Result<void>> idle_start(Session& session)
{
    co_return mapped(co_await session.idle_start());
}

Awaitable<Result<IdleEvent>> idle_wait(Session& session, Duration limit, IdleInterrupt interrupt)
{
    // The interrupt is moved into the session, so each wait needs its own.
    co_return mapped(co_await session.idle_wait(limit, std::move(interrupt)));
}

Awaitable<Result<void>> idle_done(Session& session)
{
    co_return mapped(co_await session.idle_done());
}

} // namespace qm::imap
