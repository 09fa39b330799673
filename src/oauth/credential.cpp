#include "oauth/credential.hpp"

#include "oauth/token_request.hpp"
#include "secrets/keyring.hpp"

namespace qm::oauth {

CredentialSources default_credential_sources()
{
    return {secrets::system_keyring(), token_cache(), build_endpoints()};
}

async::Awaitable<Result<Credential>> account_credential(settings::AccountConfig account)
{
    co_return co_await account_credential(std::move(account), default_credential_sources());
}

async::Awaitable<Result<Credential>> account_credential(settings::AccountConfig account, CredentialSources sources)
{
    // Read first, even for a Google account with a usable cached token: a signed-out account's
    // token must not outlive its keyring entry.
    QM_CO_TRY(auto secret, co_await secrets::get_secret(account.email, sources.keyring));
    if (!secret)
        co_return std::unexpected(AppError::needs_setup("No password stored for " + account.email));
    if (account.auth == settings::AuthKind::Password)
        co_return Credential::password(std::move(*secret));

    if (auto token = sources.cache.usable(account.email))
        co_return Credential::oauth(std::move(*token));

    http::Form form {
        {"client_id", sources.endpoints.google_client_id},
        {"client_secret", sources.endpoints.google_client_secret},
        {"refresh_token", std::move(*secret)},
        {"grant_type", "refresh_token"},
    };
    QM_CO_TRY(auto reply, co_await request_token(std::move(form), sources.endpoints));
    // A refresh token or scope in the reply is ignored; the stored refresh token stays.
    cache_access_token(account.email, reply.access_token, reply.expires_in, sources.cache);
    co_return Credential::oauth(std::move(reply.access_token));
}

} // namespace qm::oauth
