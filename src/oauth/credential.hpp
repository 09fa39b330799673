#pragma once

#include "core/async/runtime.hpp"
#include "core/credential.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "oauth/token_cache.hpp"
#include "secrets/keyring_backend.hpp"
#include "settings/accounts.hpp"

namespace qm::oauth {

using qm::Credential;

// Where account_credential finds secrets, tokens and the provider. All must outlive the call.
struct CredentialSources {
    secrets::KeyringBackend& keyring;
    TokenCache& cache;
    const Endpoints& endpoints;
};

// The process's keyring, TOKEN_CACHE and the endpoints of the build.
CredentialSources default_credential_sources();

// The credential of an account (only `email` and `auth` are read). The keyring is read on every
// call; a Google account's access token comes from the cache while usable, else it is renewed
// with the stored refresh token.
async::Awaitable<Result<Credential>> account_credential(settings::AccountConfig account);
async::Awaitable<Result<Credential>> account_credential(settings::AccountConfig account, CredentialSources sources);

} // namespace qm::oauth
