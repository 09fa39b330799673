#include "tasks/proxy.hpp"

#include "core/async/blocking.hpp"
#include "secrets/keyring.hpp"
#include "tasks/server_url.hpp"
#include "tasks/settings.hpp"

namespace qm::tasks {
namespace {

std::string ascii_upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

async::Awaitable<Result<ApiResponse>> tasks_api(std::string method, std::string path,
    std::optional<std::map<std::string, std::string>> query, nlohmann::json body, TasksDeps deps)
{
    // One job on the blocking pool reads the settings and the token and sends the request: the
    // page makes these calls often, and each trip between threads adds to every one of them.
    auto job = [method = std::move(method), path = std::move(path), query = std::move(query), body = std::move(body),
                   deps]() mutable -> Result<ApiResponse> {
        QM_TRY(auto client, tasks_client_blocking(deps));
        const std::string upper = ascii_upper(std::move(method));
        auto known = method_from_name(upper);
        if (!known)
            return std::unexpected(AppError::other("Method not allowed: " + upper));
        std::optional<nlohmann::json> sent;
        if (!body.is_null())
            sent = std::move(body);
        return send_api_request_blocking(client, *known, path, query.value_or(std::map<std::string, std::string> {}), sent);
    };
    co_return co_await async::run_blocking(std::move(job));
}

async::Awaitable<Result<ApiResponse>> tasks_test_connection(
    std::string server_url, std::optional<std::string> token, TasksDeps deps)
{
    std::string typed = token ? std::string(trim_white_space(*token)) : std::string();
    const bool uses_stored = typed.empty();
    if (uses_stored) {
        QM_CO_TRY(auto stored, co_await secrets::get_tasks_token(deps.keyring));
        if (!stored)
            co_return std::unexpected(AppError::needs_setup("Tasks is not connected"));
        typed = std::move(*stored);
    }
    QM_CO_TRY(auto http, build_http_client(deps));
    QM_CO_TRY(auto address, normalize_server_url(server_url));
    if (uses_stored) {
        // The stored token belongs to the stored server: another origin would receive it from
        // nothing more than a typed address.
        QM_CO_TRY(auto config, load_tasks_config(deps));
        auto stored_origin = server_origin(config.server_url);
        if (!stored_origin || stored_origin != server_origin(address))
            co_return std::unexpected(other_origin_error());
    }
    TasksClient client {std::move(http), std::move(address), std::move(typed), deps.limits.api};
    std::string path = "/api/v1/me";
    std::map<std::string, std::string> no_query;
    std::optional<nlohmann::json> no_body;
    co_return co_await send_api_request(client, Method::Get, std::move(path), std::move(no_query), std::move(no_body));
}

} // namespace qm::tasks
