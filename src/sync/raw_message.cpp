/*
 * Serves a message from its cached row when possible; otherwise it logs in, fetches, logs out and
 * stores, so a later call can skip the network.
 */
#include "sync/raw_message.hpp"

#include "db/queries.hpp"
#include "imap/commands.hpp"
#include "sync/account_session.hpp"
#include "sync/prefetch.hpp"

namespace qm::sync {

async::Awaitable<Result<std::string>> fetch_message_from_server(imap::Session& session, std::string folder, std::uint32_t uid)
{
    // A UID is only meaningful within its folder, so the select must come before the fetch.
    QM_CO_TRY_VOID(co_await imap::select_folder(session, folder));
    const std::vector<std::uint32_t> uids {uid};
    QM_CO_TRY(auto replies, co_await imap::fetch_body(session, uids));
    // A server may send unsolicited FETCH replies (another message's flags) before ours.
    for (auto& reply : replies)
        if (reply.first == uid)
            co_return std::move(reply.second);
    // Also reached when replies is empty or, say, holds only UID 40 while 42 was asked for.
    co_return std::unexpected(AppError::other("This message no longer exists on the server."));
}

async::Awaitable<Result<std::string>> raw_message(db::Pool pool, std::string account, std::string folder, std::uint32_t uid)
{
    QM_CO_TRY(auto cached, co_await db::cached_raw(pool, account, folder, uid));
    if (cached && cached->raw)
        co_return std::string(reinterpret_cast<const char*>(cached->raw->data()), cached->raw->size());

    QM_CO_TRY(auto session, co_await session_for_account(account));
    // Checked only after the logout, so a failed fetch still ends the session.
    auto fetched = co_await fetch_message_from_server(*session, folder, uid);
    (void)co_await imap::logout(*session);
    QM_CO_TRY(auto raw, std::move(fetched));
    // Passes raw as a copy because it is returned below.
    QM_CO_TRY_VOID(co_await store_raw_message(pool, std::move(account), std::move(folder), uid, raw));
    co_return raw;
}

} // namespace qm::sync
