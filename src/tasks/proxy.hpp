#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "tasks/client.hpp"
#include "tasks/deps.hpp"

namespace qm::tasks {

// The page's restricted proxy: one request with the stored address and token. The client is made
// first (so a missing token is reported before anything else), then the method (any letter case;
// Other "Method not allowed: {upper-cased}") and the path are checked. A null body means none.
async::Awaitable<Result<ApiResponse>> tasks_api(std::string method, std::string path,
    std::optional<std::map<std::string, std::string>> query, nlohmann::json body, TasksDeps deps);

// GET "/api/v1/me" at a typed address with a typed token, or with the stored token when none is
// typed; nothing is stored. The stored token goes only to the stored server's origin.
async::Awaitable<Result<ApiResponse>> tasks_test_connection(
    std::string server_url, std::optional<std::string> token, TasksDeps deps);

} // namespace qm::tasks
