/*
 * Withdraws an account's access on a best-effort basis. The local cache entry goes first, then one
 * POST carries the refresh token to the revocation endpoint, and a failure ends in a log line
 * instead of reaching the caller.
 */
#include "oauth/revoke.hpp"

#include <iostream>
#include <string_view>

#include "oauth/token_request.hpp"

namespace qm::oauth {
namespace {

async::Awaitable<Result<void>> send_revocation(std::string refresh_token, const Endpoints& endpoints)
{
    QM_CO_TRY(auto client, oauth_http_client());
    http::Request request;
    request.method = "POST";
    request.url = endpoints.google_revoke_url;
    request.body = http::Form {{"token", std::move(refresh_token)}};
    // Whatever the provider says, there is nothing more to do; its body is never looked at.
    request.sink = [](std::string_view) { return true; };
    auto response = co_await client.send(std::move(request));
    // Only a failed exchange lands here. An HTTP error status still arrives as a response, so it
    // counts as success.
    if (!response)
        co_return std::unexpected(AppError::network("Google: " + response.error().text));
    co_return Result<void> {};
}

} // namespace

async::Awaitable<void> revoke_refresh_token(
    std::string email, std::string refresh_token, TokenCache& cache, const Endpoints& endpoints)
{
    // Done before the request is awaited, so the cached access token is gone even while the
    // provider is slow or unreachable.
    cache.remove(email);
    auto sent = co_await send_revocation(std::move(refresh_token), endpoints);
    if (!sent)
        std::cerr << "revoking the Google token of " << email << " failed: " << app_error_display(sent.error()) << '\n';
}

} // namespace qm::oauth
