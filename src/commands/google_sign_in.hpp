#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "commands/handler.hpp"
#include "core/credential.hpp"
#include "core/endpoints.hpp"
#include "oauth/sign_in_flow.hpp"
#include "settings/accounts.hpp"
#include "state/app_state.hpp"

namespace qm::commands {

// The account that a finished sign-in records, and the one it takes the place of.
struct SignInAccount {
    settings::AccountConfig config;
    std::optional<std::string> replaces;
    bool operator==(const SignInAccount&) const = default;
};

// Builds the Google account for `result`. The existing account is the first whose e-mail equals
// the signed-in one ignoring ASCII case; it keeps a non-empty display name and is the one
// replaced unless `replaces` names another.
SignInAccount sign_in_account(const oauth::SignInResult& result, const std::vector<settings::AccountConfig>& accounts,
    const std::optional<std::string>& replaces, const Endpoints& endpoints);

// How an account is recorded after its server checks: config, the secret for the keyring, the
// account replaced, and the credential the checks log in with.
using AddAccount = async::Awaitable<Result<void>> (*)(std::shared_ptr<AppState> state, settings::AccountConfig config,
    std::string secret, std::optional<std::string> replaces, Credential login);

// Sets the procedure google_sign_in records its account with (app::add_account unless a test sets
// another); null makes a finished sign-in fail with Other "account registry not available".
void set_add_account(AddAccount add_account);

// Runs the sign-in and records its account; answers the signed-in e-mail.
async::Awaitable<Result<Json>> google_sign_in(CommandContext context, GoogleSignInArgs args);
async::Awaitable<Result<Json>> google_sign_in(CommandContext context, GoogleSignInArgs args, oauth::SignInSources sources);

} // namespace qm::commands
