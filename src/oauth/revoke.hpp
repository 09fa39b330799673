#pragma once

#include <string>

#include "core/async/runtime.hpp"
#include "core/endpoints.hpp"
#include "oauth/token_cache.hpp"

namespace qm::oauth {

// Drops the account's cached access token, then asks the provider to revoke its refresh token.
// Any answer counts as done; only a missing client or no answer at all is reported, by one line
// on standard error.
async::Awaitable<void> revoke_refresh_token(
    std::string email, std::string refresh_token, TokenCache& cache, const Endpoints& endpoints);

} // namespace qm::oauth
