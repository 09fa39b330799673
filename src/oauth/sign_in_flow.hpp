#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "oauth/token_cache.hpp"
#include "ports/desktop.hpp"

namespace qm::oauth {

// Who signed in, and the tokens the provider gave for it.
struct SignInResult {
    std::string email; // as the provider spelled it
    std::string name;  // empty when the provider sent none
    std::string refresh_token;
    std::string access_token;
    bool operator==(const SignInResult&) const = default;
};

struct SignInLimits {
    // From opening the browser until the redirect arrives.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(300);
    // Each read of a request head on the loopback listener.
    std::chrono::steady_clock::duration read = std::chrono::seconds(10);
};

// What the sign-in uses besides its arguments; the references must outlive the call.
struct SignInSources {
    const Endpoints& endpoints;
    TokenCache& cache;
    SignInLimits limits;
};

// The build's endpoints, TOKEN_CACHE and the standard limits.
SignInSources default_sign_in_sources();

// Opens `address` with the desktop's default handler; the opener's error, or Other when the
// program has no opener.
Result<void> open_in_browser(ports::Opener* opener, const std::string& address);

// The address of the provider's authorisation page for one sign-in (nine pairs, ten with a hint).
std::string authorisation_address(const Endpoints& endpoints, const std::string& redirect_uri,
    const std::string& challenge, const std::string& state, const std::optional<std::string>& login_hint);

// The interactive sign-in: authorisation code with PKCE (S256), redirected to a loopback listener
// that lives only as long as this call. Until the code arrives, `cancel` or the wait limit end it.
// On success the new access token is cached under the signed-in e-mail; nothing else is stored.
async::Awaitable<Result<SignInResult>> google_oauth_flow(
    ports::Opener* opener, std::optional<std::string> login_hint, async::Broadcast& cancel, SignInSources sources);

} // namespace qm::oauth
