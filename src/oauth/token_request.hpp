#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "http/form.hpp"

namespace qm::oauth {

// A successful reply of the token endpoint; other keys are ignored.
struct TokenResponse {
    std::string access_token;
    std::uint64_t expires_in = 0;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
    bool operator==(const TokenResponse&) const = default;
};

inline constexpr auto kOAuthTimeout = std::chrono::seconds(20);

// A new client for one OAuth exchange: the program's user agent and a 20-second limit per
// request; redirects are not followed, so a form with secrets never goes anywhere else.
Result<http::Client> oauth_http_client();

// One POST of `form` (form-urlencoded, in its order) to the token endpoint.
async::Awaitable<Result<TokenResponse>> request_token(http::Form form, const Endpoints& endpoints = build_endpoints());

// The answer's meaning, apart from the transport: a TokenResponse for 2xx, else the error.
Result<TokenResponse> interpret_token_reply(long status, std::string_view body);

} // namespace qm::oauth
