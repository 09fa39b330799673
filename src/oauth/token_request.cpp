#include "oauth/token_request.hpp"


#include <nlohmann/json.hpp>

#include "core/identity.hpp"
#include "http/status.hpp"

namespace qm::oauth {
namespace {

using nlohmann::json;

// The decoder's description without the bytes it last read, which may be part of a token.
std::string describe(const json::exception& error)
{
    std::string text = error.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string::npos)
            text.erase(0, end + 2);
    }
    if (auto last = text.find("; last read:"); last != std::string::npos)
        text.erase(last);
    return text;
}

std::expected<json, std::string> parse(std::string_view body)
{
    try {
        return json::parse(body);
    } catch (const json::exception& error) {
        return std::unexpected(describe(error));
    }
}

std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(std::string("invalid type for `") + key + "`: expected a string or null");
    return it->get<std::string>();
}

std::expected<TokenResponse, std::string> decode_token_response(std::string_view body)
{
    auto parsed = parse(body);
    if (!parsed)
        return std::unexpected(parsed.error());
    const json& object = *parsed;
    if (!object.is_object())
        return std::unexpected("invalid type: expected a JSON object");

    TokenResponse response;
    auto token = object.find("access_token");
    if (token == object.end())
        return std::unexpected("missing field `access_token`");
    if (!token->is_string())
        return std::unexpected("invalid type for `access_token`: expected a string");
    response.access_token = token->get<std::string>();

    auto expires = object.find("expires_in");
    if (expires == object.end())
        return std::unexpected("missing field `expires_in`");
    if (!expires->is_number_unsigned())
        return std::unexpected("invalid type for `expires_in`: expected a non-negative integer");
    response.expires_in = expires->get<std::uint64_t>();

    auto refresh = optional_string(object, "refresh_token");
    if (!refresh)
        return std::unexpected(refresh.error());
    response.refresh_token = std::move(*refresh);
    auto scope = optional_string(object, "scope");
    if (!scope)
        return std::unexpected(scope.error());
    response.scope = std::move(*scope);
    return response;
}

struct TokenError {
    std::string error;
    std::string description;
};

std::optional<TokenError> decode_token_error(std::string_view body)
{
    auto parsed = parse(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto code = parsed->find("error");
    if (code == parsed->end() || !code->is_string())
        return std::nullopt;
    TokenError error {code->get<std::string>(), {}};
    if (auto description = parsed->find("error_description"); description != parsed->end()) {
        if (!description->is_string())
            return std::nullopt;
        error.description = description->get<std::string>();
    }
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

Result<TokenResponse> interpret_token_reply(long status, std::string_view body)
{
    if (status >= 200 && status <= 299) {
        auto response = decode_token_response(body);
        if (!response)
            return std::unexpected(AppError::other("Google: " + response.error()));
        return std::move(*response);
    }
    auto error = decode_token_error(body);
    if (!error)
        return std::unexpected(AppError::network("Google: HTTP " + http::status_text(status)));
    if (error->error == "invalid_grant")
        return std::unexpected(
            AppError::auth("Google sign-in expired or was revoked (" + error->description + ")"));
    return std::unexpected(AppError::other("Google: " + error->error + " " + error->description));
}

async::Awaitable<Result<TokenResponse>> request_token(http::Form form, const Endpoints& endpoints)
{
    QM_CO_TRY(auto client, oauth_http_client());
    http::Request request;
    request.method = "POST";
    request.url = endpoints.google_token_url;
    request.body = std::move(form);
    auto response = co_await client.send(std::move(request));
    if (!response)
        co_return std::unexpected(AppError::network("Google: " + response.error().text));
    co_return interpret_token_reply(response->status, response->body);
}

} // namespace qm::oauth
