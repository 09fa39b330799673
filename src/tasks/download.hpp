#pragma once

#include <string>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "state/application.hpp"
#include "tasks/client.hpp"
#include "tasks/deps.hpp"

// Fetching a task attachment: streamed to a temporary file in the cache, checked against the
// server's announced SHA-256, then opened there or copied where the user chooses.
namespace qm::tasks {

// {200, {"path": …}} with the opened or saved path, null when the save dialog was cancelled; any
// other answer of the server as it is.
async::Awaitable<Result<ApiResponse>> tasks_download_attachment(
    std::string attachment_id, std::string file_name, bool save, TasksDeps deps, AppHandle app);

} // namespace qm::tasks
