#include "app/sign_out.hpp"

#include <algorithm>

#include "app/account_registry.hpp"
#include "db/queries.hpp"
#include "oauth/revoke.hpp"
#include "secrets/keyring.hpp"
#include "settings/accounts.hpp"

namespace qm::app {

async::Awaitable<Result<void>> sign_out(std::shared_ptr<AppState> state, std::string email)
{
    co_return co_await sign_out(std::move(state), std::move(email), oauth::default_credential_sources());
}

async::Awaitable<Result<void>> sign_out(std::shared_ptr<AppState> state, std::string email, oauth::CredentialSources sources)
{
    // Held from the first read to the stale mark, as add_account holds it: a re-save of the account
    // running meanwhile could otherwise store its secret before the delete below and its entry
    // after it, leaving a listed account without a secret. Always taken before the account lock.
    auto registry = co_await account_registry_lock().lock();

    QM_CO_TRY(auto accounts, settings::load_accounts());
    const bool google = std::ranges::any_of(
        accounts, [&](const settings::AccountConfig& a) { return a.email == email && a.auth == settings::AuthKind::Google; });
    if (google) {
        QM_CO_TRY(auto token, co_await secrets::get_secret(email, sources.keyring));
        if (token)
            co_await oauth::revoke_refresh_token(email, std::move(*token), sources.cache, sources.endpoints);
    }

    QM_CO_TRY_VOID(co_await secrets::delete_secret(email, sources.keyring));

    // The list is read again here, under the file's lock: the revocation may have taken many
    // seconds, and writing back the list read above would drop what changed meanwhile.
    auto remove = [&](std::vector<settings::AccountConfig>& list) -> Result<void> {
        std::erase_if(list, [&](const settings::AccountConfig& a) { return a.email == email; });
        return {};
    };
    QM_CO_TRY_VOID(settings::update_accounts(remove));

    {
        auto lock = state->account_lock(email);
        auto guard = co_await lock->lock();
        QM_CO_TRY_VOID(co_await db::clear_account_cache(state->pool, email));
    }
    state->mark_stale(email);
    co_return Result<void> {};
}

} // namespace qm::app
