/*
 * Turns one call to the configured task server into an HTTP exchange, and the reply into a status
 * and a JSON body. A TasksClient gathers the HTTP client, address and token; authorized_request
 * joins them with a checked path, api_request adds the time limit, query and body, and
 * read_api_response converts the outcome. The coroutine and blocking variants share these steps
 * and differ in how they read the keyring and wait. A failed step ends the call and hands its
 * error to the caller.
 */
#include "tasks/client.hpp"

#include "core/json/value.hpp"
#include "core/utf8.hpp"
#include "http/form.hpp"
#include "secrets/keyring.hpp"
#include "tasks/server_url.hpp"
#include "tasks/settings.hpp"

namespace qm::tasks {

// Without a default case the compiler can warn when a new enumerator has no name here; the GET
// after the switch is reached by a value outside the enumerators.
std::string_view method_name(Method method)
{
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Patch:
        return "PATCH";
    case Method::Delete:
        return "DELETE";
    }
    return "GET";
}

// Searches through method_name, so both directions share one spelling. The match is exact: "PATCH"
// is found, "patch" gives none. A new enumerator must join this list too, or its name stays
// unknown.
std::optional<Method> method_from_name(std::string_view upper)
{
    for (auto method : {Method::Get, Method::Post, Method::Put, Method::Patch, Method::Delete})
        if (method_name(method) == upper)
            return method;
    return std::nullopt;
}

nlohmann::ordered_json tasks_response_json(const ApiResponse& answer)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = answer.status;
    out["body"] = nlohmann::ordered_json(answer.body);
    return out;
}

Result<http::Client> build_http_client(const TasksDeps& deps) { return deps.http.get(deps.limits); }

// deps is taken by value so that it lives in the coroutine's frame across the keyring wait. A
// missing token is reported before the stored address is checked, an order tasks_client_blocking
// keeps too.
async::Awaitable<Result<TasksClient>> tasks_client(TasksDeps deps)
{
    QM_CO_TRY(auto config, load_tasks_config(deps));
    QM_CO_TRY(auto http, build_http_client(deps));
    QM_CO_TRY(auto token, co_await secrets::get_tasks_token(deps.keyring));
    if (!token)
        co_return std::unexpected(AppError::needs_setup("Tasks is not connected"));
    QM_CO_TRY(auto base_url, normalize_server_url(config.server_url));
    co_return TasksClient {std::move(http), std::move(base_url), std::move(*token), deps.limits.api};
}

Result<TasksClient> tasks_client_blocking(const TasksDeps& deps)
{
    QM_TRY(auto config, load_tasks_config(deps));
    QM_TRY(auto http, build_http_client(deps));
    QM_TRY(auto token, secrets::keyring_read_task(deps.keyring, std::string(secrets::kTasksTokenKey)));
    if (!token)
        return std::unexpected(AppError::needs_setup("Tasks is not connected"));
    QM_TRY(auto base_url, normalize_server_url(config.server_url));
    return TasksClient {std::move(http), std::move(base_url), std::move(*token), deps.limits.api};
}

// Leaves total_timeout to the caller: api_request sets the API limit, the attachment download sets
// zero.
Result<http::Request> authorized_request(const TasksClient& client, Method method, std::string_view path)
{
    QM_TRY_VOID(check_api_path(path));
    http::Request request;
    request.method = std::string(method_name(method));
    // Plain joining yields a single slash, since the base never ends in one and a checked path
    // begins with one: a base ending in "/x" gives "/x/api/v1/me".
    request.url = client.base_url + std::string(path);
    // A token that cannot stand in a header value fails the request before anything is sent; the
    // client's error texts never carry header values.
    request.headers.push_back({"Authorization", "Bearer " + client.token});
    return request;
}

namespace {

// The request send_api_request sends.
Result<http::Request> api_request(const TasksClient& client, Method method, std::string_view path,
    const std::map<std::string, std::string>& query, const std::optional<nlohmann::json>& body)
{
    QM_TRY(auto request, authorized_request(client, method, path));
    request.total_timeout = client.api_timeout;
    if (!query.empty()) {
        // std::map iterates its keys in ascending byte order.
        std::string encoded;
        for (const auto& [key, value] : query) {
            if (!encoded.empty())
                encoded += '&';
            encoded += http::form_urlencode_component(key);
            encoded += '=';
            encoded += http::form_urlencode_component(value);
        }
        // The "?" can be added without looking for an earlier one, because both the address check
        // and the path check refuse it. Keys b=2 and a=1 give "?a=1&b=2".
        request.url += '?';
        request.url += encoded;
    }
    // nlohmann::json keeps object keys in a std::map: the text comes out sorted at every depth.
    if (body)
        request.body = http::JsonBody {body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    return request;
}

} // namespace

// The client is held by reference, so the caller must keep it alive until the awaited result
// arrives; the other arguments are copies owned by the coroutine. Invalid UTF-8 in the body's
// strings is replaced by api_request, where a default dump would throw.
async::Awaitable<Result<ApiResponse>> send_api_request(const TasksClient& client, Method method, std::string path,
    std::map<std::string, std::string> query, std::optional<nlohmann::json> body)
{
    QM_CO_TRY(auto request, api_request(client, method, path, query, body));
    auto response = co_await client.http.send(std::move(request));
    co_return read_api_response(response);
}

Result<ApiResponse> send_api_request_blocking(const TasksClient& client, Method method, std::string_view path,
    const std::map<std::string, std::string>& query, const std::optional<nlohmann::json>& body)
{
    QM_TRY(auto request, api_request(client, method, path, query, body));
    return read_api_response(client.http.send_blocking(request));
}

Result<ApiResponse> read_api_response(const http::HttpResult<http::Response>& response)
{
    if (!response)
        return std::unexpected(AppError::network(response.error().text));
    ApiResponse answer;
    answer.status = static_cast<std::uint16_t>(response->status);
    const std::string& text = response->body;
    // An empty text is not valid JSON, so without this branch it would come back as an empty
    // string and not as null.
    if (text.empty()) {
        answer.body = nullptr;
        return answer;
    }
    // A document nested deeper than the reader's limit is text like any other body that is not
    // JSON: the page gets what the server sent, and nothing recursive ever meets the nesting.
    if (auto parsed = json::parse_within_depth(text))
        answer.body = std::move(*parsed);
    else
        answer.body = repair_utf8(text);
    return answer;
}

} // namespace qm::tasks
