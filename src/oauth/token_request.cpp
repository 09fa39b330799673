/*
 * Exchanges a form for tokens at the provider's token endpoint and sorts the answer into a result
 * or a kind of error. The request coroutine only handles transport; the status and body then go to
 * a separate function that does no I/O. That function picks one of two JSON decoders by status: a
 * strict one for success, and a lenient one for errors that yields nothing when the body is
 * unusable.
 */
#include "oauth/token_request.hpp"


#include "core/identity.hpp"
#include "core/json/decode.hpp"
#include "http/status.hpp"

namespace qm::oauth {
namespace {

// Stores a decoded value or passes its error on. The target has its own type parameter, so a
// decoded value may go into any type assignable from it.
template <class T, class U>
json::Decoded<void> assign(json::Decoded<T> decoded, U& into)
{
    if (!decoded)
        return std::unexpected(std::move(decoded).error());
    into = std::move(*decoded);
    return {};
}

// The decoder's messages name types and positions, never the bytes of a string, so no token
// ends up in an error text.
json::Decoded<TokenResponse> decode_token_response(std::string_view body)
{
    auto parsed = json::parse(body);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    TokenResponse response;
    // Tracks the two required keys, since an empty token or a lifetime of 0 in `response` would
    // look the same as a missing key.
    bool seen[2] = {false, false};
    auto walked = json::visit_fields(*parsed, "struct TokenResponse", {"access_token", "expires_in", "refresh_token", "scope"},
        [&](std::size_t field, const json::Value& value) -> json::Decoded<void> {
            switch (field) {
            case 0:
                seen[0] = true;
                return assign(json::as_string(value), response.access_token);
            case 1:
                seen[1] = true;
                return assign(json::as_index(value), response.expires_in);
            case 2:
                return assign(json::as_optional_string(value), response.refresh_token);
            default:
                return assign(json::as_optional_string(value), response.scope);
            }
        });
    // A malformed value is reported ahead of a missing key, because the walk's own error is
    // checked first.
    if (!walked)
        return std::unexpected(std::move(walked).error());
    if (!seen[0])
        return std::unexpected(json::missing_field("access_token", *parsed));
    if (!seen[1])
        return std::unexpected(json::missing_field("expires_in", *parsed));
    return response;
}

struct TokenError {
    std::string error;
    std::string description;
};

// Returns none when the body is not JSON, lacks "error" or holds a wrong type, so the caller can
// fall back to the HTTP status. A missing "error_description" is accepted and leaves the
// description empty.
std::optional<TokenError> decode_token_error(std::string_view body)
{
    auto parsed = json::parse(body);
    if (!parsed)
        return std::nullopt;
    TokenError error;
    bool has_error = false;
    auto walked = json::visit_fields(*parsed, "struct TokenError", {"error", "error_description"},
        [&](std::size_t field, const json::Value& value) -> json::Decoded<void> {
            if (field == 0) {
                has_error = true;
                return assign(json::as_string(value), error.error);
            }
            return assign(json::as_string(value), error.description);
        });
    if (!walked || !has_error)
        return std::nullopt;
    return error;
}

} // namespace

Result<http::Client> oauth_http_client()
{
    auto client = http::Client::create({
        .user_agent = std::string(kUserAgent),
        .total_timeout = kOAuthTimeout,
    });
    if (!client)
        return std::unexpected(AppError::other("HTTP client: " + client.error().text));
    return std::move(*client);
}

// The error kind depends on what the provider said. Status 400 with "invalid_grant" becomes an
// auth error, another readable error code becomes Other, and a 503 with an HTML page becomes a
// network error naming the status. A 2xx reply that does not decode is Other too.
Result<TokenResponse> interpret_token_reply(long status, std::string_view body)
{
    if (status >= 200 && status <= 299) {
        auto response = decode_token_response(body);
        if (!response)
            return std::unexpected(AppError::other("Google: " + response.error().text()));
        return std::move(*response);
    }
    auto error = decode_token_error(body);
    if (!error)
        return std::unexpected(AppError::network("Google: HTTP " + http::status_text(status)));
    // Kept apart from the other codes because it means the grant itself no longer works, so the
    // user has to sign in again.
    if (error->error == "invalid_grant")
        return std::unexpected(
            AppError::auth("Google sign-in expired or was revoked (" + error->description + ")"));
    return std::unexpected(AppError::other("Google: " + error->error + " " + error->description));
}

// The form is taken by value, so the coroutine owns the secrets while it is suspended; `endpoints`
// is only referenced and must outlive the call.
async::Awaitable<Result<TokenResponse>> request_token(http::Form form, const Endpoints& endpoints)
{
    QM_CO_TRY(auto client, oauth_http_client());
    http::Request request;
    request.method = "POST";
    request.url = endpoints.google_token_url;
    request.body = std::move(form);
    auto response = co_await client.send(std::move(request));
    // No answer arrived, so there is no status to interpret; this is reported as a network error.
    if (!response)
        co_return std::unexpected(AppError::network("Google: " + response.error().text));
    co_return interpret_token_reply(response->status, response->body);
}

} // namespace qm::oauth
