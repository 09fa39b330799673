#pragma once

#include <memory>
#include <string>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "oauth/credential.hpp"
#include "state/app_state.hpp"

namespace qm::app {

// Removes the account named by `email` (exact text): revokes a Google account's stored refresh
// token, deletes its keyring entry, takes it out of "accounts.json", clears its cached rows under
// its lock and marks it stale. An e-mail that names no account goes through the same steps
// except the revocation. Steps done before a failure stay done; signing out again completes them.
// Takes account_registry_lock() for the whole call, so the caller must not hold it.
async::Awaitable<Result<void>> sign_out(std::shared_ptr<AppState> state, std::string email, oauth::CredentialSources sources);
async::Awaitable<Result<void>> sign_out(std::shared_ptr<AppState> state, std::string email);

} // namespace qm::app
