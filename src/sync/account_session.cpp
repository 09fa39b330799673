/*
 * Turns an e-mail address into a connected session, each step feeding the next.
 */
#include "sync/account_session.hpp"

#include "oauth/credential.hpp"

namespace qm::sync {

async::Awaitable<Result<std::unique_ptr<imap::Session>>> connect_imap(
    settings::AccountConfig account, Credential credential, net::ConnectOptions options)
{
    // Awaited here rather than passed on, so the by-value parameters stay alive in this
    // coroutine's frame until connecting ends.
    co_return co_await imap::connect_imap(account.email, account.imap_host, account.imap_port, credential, options);
}

async::Awaitable<Result<std::unique_ptr<imap::Session>>> session_for_account(std::string email)
{
    QM_CO_TRY(auto account, settings::find_account(email));
    QM_CO_TRY(auto credential, co_await oauth::account_credential(account));
    co_return co_await connect_imap(std::move(account), std::move(credential));
}

} // namespace qm::sync
