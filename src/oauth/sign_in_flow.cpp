/*
 * Runs the browser sign-in from opening the provider's page to a cached access token. The main
 * coroutine makes the PKCE secrets, opens a loopback listener, sends the user to the browser, and
 * then races the redirect against a timer and a cancel signal. The code that arrives is exchanged
 * for tokens, the granted scope is checked, and the account's e-mail is fetched with the new
 * access token. Each step needs the result of the one before, and the first error ends the flow
 * before anything is cached.
 */
#include "oauth/sign_in_flow.hpp"

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/json/decode.hpp"
#include "http/form.hpp"
#include "http/status.hpp"
#include "oauth/loopback.hpp"
#include "oauth/pkce.hpp"
#include "oauth/token_request.hpp"

namespace qm::oauth {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Delivers an operation's error code as part of its result instead of throwing it, so a timer that
// is cancelled completes normally.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct UserInfo {
    std::string email;
    std::string name;
};

// Only "email" (required) and "name" (string or null) are read; a repeated one is refused like
// any other malformed reply. The decoder's texts never quote string values.
json::Decoded<UserInfo> decode_user_info(std::string_view body)
{
    auto parsed = json::parse(body);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    UserInfo info;
    bool has_email = false;
    auto walked = json::visit_fields(*parsed, "struct UserInfo", {"email", "name"},
        [&](std::size_t field, const json::Value& value) -> json::Decoded<void> {
            // `field` is the position in the name list above: 0 is "email", 1 is "name".
            if (field == 0) {
                has_email = true;
                return json::assign(json::as_string(value), info.email);
            }
            auto name = json::as_optional_string(value);
            if (!name)
                return std::unexpected(std::move(name).error());
            // A null name becomes an empty string, the same as when the key is absent.
            info.name = name->value_or("");
            return {};
        });
    if (!walked)
        return std::unexpected(std::move(walked).error());
    if (!has_email)
        return std::unexpected(json::missing_field("email", *parsed));
    return info;
}

// Whether one of the space-separated pieces of the granted scope is exactly `wanted`.
bool scope_grants(std::string_view granted, std::string_view wanted)
{
    // For "openid email" and the wanted "email", the first piece "openid" differs, seven
    // characters are dropped, and the rest matches. Whole pieces are compared, so a longer scope
    // that merely starts with `wanted` does not count.
    while (true) {
        const auto space = granted.find(' ');
        // Without a further space, `space` is npos and substr takes all that remains, so the last
        // piece is compared too.
        if (granted.substr(0, space) == wanted)
            return true;
        if (space == std::string_view::npos)
            return false;
        granted.remove_prefix(space + 1);
    }
}

async::Awaitable<Result<UserInfo>> fetch_user_info(const Endpoints& endpoints, const std::string& access_token)
{
    QM_CO_TRY(auto client, oauth_http_client());
    http::Request request;
    request.url = endpoints.google_userinfo_url;
    request.headers.push_back({"Authorization", "Bearer " + access_token});
    auto response = co_await client.send(std::move(request));
    if (!response)
        co_return std::unexpected(AppError::network("Google: " + response.error().text));
    // Checked before decoding, so an error page is reported by its status and not as malformed
    // JSON.
    if (response->status >= 400 && response->status <= 599)
        co_return std::unexpected(AppError::network("Google: HTTP " + http::status_text(response->status)));
    auto info = decode_user_info(response->body);
    if (!info)
        co_return std::unexpected(AppError::network("Google: " + info.error().text()));
    co_return std::move(*info);
}

// Turns a cancellation of the surrounding coroutine into an operation_aborted exception. This is
// separate from the `cancel` broadcast, which ends the sign-in with an ordinary error value.
async::Awaitable<void> throw_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace

// The empty braces keep the default limits: 300 seconds for the wait and 10 for each read.
SignInSources default_sign_in_sources() { return {build_endpoints(), token_cache(), {}}; }

Result<void> open_in_browser(ports::Opener* opener, const std::string& address)
{
    if (!opener)
        return std::unexpected(AppError::other("no opener is available"));
    return opener->open_path(address);
}

std::string authorisation_address(const Endpoints& endpoints, const std::string& redirect_uri,
    const std::string& challenge, const std::string& state, const std::optional<std::string>& login_hint)
{
    http::Form query {
        {"client_id", endpoints.google_client_id},
        {"redirect_uri", redirect_uri},
        {"response_type", "code"},
        {"scope", endpoints.google_mail_scope + " openid email profile"},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"state", state},
        {"access_type", "offline"},
        {"prompt", "select_account consent"},
    };
    if (login_hint)
        query.emplace_back("login_hint", *login_hint);
    return endpoints.google_auth_url + "?" + http::form_urlencode(query);
}

async::Awaitable<Result<SignInResult>> google_oauth_flow(
    ports::Opener* opener, std::optional<std::string> login_hint, async::Broadcast& cancel, SignInSources sources)
{
    // 32 random bytes encode to 43 characters, the shortest code verifier that PKCE allows.
    QM_CO_TRY(auto verifier, random_token(32));
    // The browser sees only this hash; the verifier itself stays in this frame until the token
    // exchange.
    const std::string challenge = code_challenge(verifier);
    QM_CO_TRY(auto state, random_token(16));

    auto executor = co_await asio::this_coro::executor;
    // The listener belongs to this frame, so that every way out of the wait closes it.
    QM_CO_TRY(auto listener, open_loopback_listener(executor));
    // The port is known only once the listener is open, so the redirect address cannot be built
    // earlier.
    QM_CO_TRY(auto port, loopback_port(listener));
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port);
    const std::string address = authorisation_address(sources.endpoints, redirect_uri, challenge, state, login_hint);

    // A cancel counts from before the browser opens: one that came while it opened would otherwise
    // find no waiter and leave the sign-in waiting for its time limit.
    const auto cancels = cancel.count();
    if (auto opened = open_in_browser(opener, address); !opened)
        co_return std::unexpected(AppError::other("Couldn't open the browser: " + opened.error().text()));

    asio::steady_timer timer(executor, sources.limits.wait);
    // The first branch to finish cancels the other two, and the variant's index names it: 0 for
    // the redirect, 1 for the timer, 2 for the cancel broadcast.
    auto outcome = co_await (wait_for_code(listener, state, sources.limits.read)
        || timer.async_wait(use_tuple) || cancel.wait_after(cancels));
    error_code ignored;
    listener.close(ignored);
    // Must come before the index is read. Cancelling this coroutine also cancels the timer, which
    // then completes without throwing and could pass for a timeout.
    co_await throw_if_cancelled();
    if (outcome.index() == 1)
        co_return std::unexpected(AppError::other("Google sign-in timed out. Try again."));
    if (outcome.index() == 2)
        co_return std::unexpected(AppError::other("Google sign-in was cancelled."));
    // Winning the race does not mean success: the listener's branch may itself carry an error,
    // which is returned here.
    QM_CO_TRY(auto code, std::move(std::get<0>(outcome)));

    // The provider compares `redirect_uri` with the one in the authorisation request and hashes
    // `code_verifier` to match the challenge, so both must be the values used above.
    http::Form exchange {
        {"client_id", sources.endpoints.google_client_id},
        {"client_secret", sources.endpoints.google_client_secret},
        {"code", std::move(code)},
        {"code_verifier", verifier},
        {"grant_type", "authorization_code"},
        {"redirect_uri", redirect_uri},
    };
    QM_CO_TRY(auto reply, co_await request_token(std::move(exchange), sources.endpoints));
    // Checked here because the result below dereferences the optional.
    if (!reply.refresh_token)
        co_return std::unexpected(AppError::other("Google sent no refresh token. Try again."));
    // The user may grant fewer scopes than were asked for. A reply without a scope counts as
    // granting none and is refused.
    if (!scope_grants(reply.scope.value_or(""), sources.endpoints.google_mail_scope))
        co_return std::unexpected(
            AppError::other("Quillmere needs access to your Gmail. Sign in again and tick the Gmail box."));

    QM_CO_TRY(auto info, co_await fetch_user_info(sources.endpoints, reply.access_token));
    // The e-mail is the cache key, so caching waits for the user info. The strings are passed as
    // copies because the result below still moves from them.
    cache_access_token(info.email, reply.access_token, reply.expires_in, sources.cache);
    co_return SignInResult {
        std::move(info.email), std::move(info.name), std::move(*reply.refresh_token), std::move(reply.access_token)};
}

} // namespace qm::oauth
