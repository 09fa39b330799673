#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/client.hpp"
#include "secrets/keyring_backend.hpp"

namespace qm::tasks {

struct TasksLimits {
    // Reaching the server: name lookup, connection and TLS.
    std::chrono::milliseconds connect = std::chrono::seconds(15);
    // The longest wait for the next data of an answer.
    std::chrono::seconds idle = std::chrono::seconds(60);
    // A whole JSON request, from connecting until its answer's body is read.
    std::chrono::milliseconds api = std::chrono::seconds(30);
};

// Holds the one task-server HTTP client: made at first use with the limits of that use, shared by
// every later command, never rebuilt. A failed build keeps nothing, so the next use tries again.
class HttpClientSlot {
public:
    Result<http::Client> get(const TasksLimits& limits);

private:
    std::mutex m_mutex;
    std::optional<http::Client> m_client;
};

// What the task-server operations use besides their arguments. What it refers to must outlive
// every call given this value. Trivially destructible, so that coroutines may take it by value.
struct TasksDeps {
    secrets::KeyringBackend& keyring;
    HttpClientSlot& http;
    // The address a fresh installation points at.
    std::string_view default_server_url;
    TasksLimits limits;
};

// The process's keyring and client slot, the build's default address and the standard limits.
TasksDeps default_tasks_deps();

} // namespace qm::tasks
