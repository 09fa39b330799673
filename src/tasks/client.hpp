#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "tasks/deps.hpp"

namespace qm::tasks {

enum class Method { Get, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

// The method an already upper-cased name stands for, or none.
std::optional<Method> method_from_name(std::string_view upper);

// One answer of the server. Every HTTP status is a successful result.
struct ApiResponse {
    std::uint16_t status = 0;
    // null for an empty body; the parsed document (a repeated key keeps its last value) when it
    // nests no deeper than json::kMaxDepth; else the body's text with invalid UTF-8 replaced.
    nlohmann::json body;
    bool operator==(const ApiResponse&) const = default;
};

// {"status", "body"}
nlohmann::ordered_json tasks_response_json(const ApiResponse& answer);

// Everything a command needs to talk to the configured server, read afresh for each command.
struct TasksClient {
    http::Client http;
    std::string base_url; // normalised, never ending in "/"
    std::string token;
    std::chrono::milliseconds api_timeout {0};
};

// The process's one task-server HTTP client (see HttpClientSlot).
Result<http::Client> build_http_client(const TasksDeps& deps);

// Reads "tasks.json", gets the HTTP client and the token, and checks the stored address again.
// NeedsSetup "Tasks is not connected" without a token.
async::Awaitable<Result<TasksClient>> tasks_client(TasksDeps deps);
// The same on the calling thread, for a job already on the blocking pool.
Result<TasksClient> tasks_client_blocking(const TasksDeps& deps);

// A request to base_url + path with the bearer token; the path is checked before anything is built.
Result<http::Request> authorized_request(const TasksClient& client, Method method, std::string_view path);

// Sends one JSON request within the client's API time limit. The query goes in ascending byte order
// of its keys, form-encoded; an empty map adds no "?". The body is sent as compact JSON with its
// object keys in ascending byte order; without one there is no body and no Content-Type.
// Failures to reach or read the server are Network with the HTTP client's text.
async::Awaitable<Result<ApiResponse>> send_api_request(const TasksClient& client, Method method, std::string path,
    std::map<std::string, std::string> query, std::optional<nlohmann::json> body);

// The same on the calling thread, for a job already on the blocking pool.
Result<ApiResponse> send_api_request_blocking(const TasksClient& client, Method method, std::string_view path,
    const std::map<std::string, std::string>& query, const std::optional<nlohmann::json>& body);

// The answer of a sent request, or Network with the HTTP client's text.
Result<ApiResponse> read_api_response(const http::HttpResult<http::Response>& response);

} // namespace qm::tasks
