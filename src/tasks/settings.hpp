#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "tasks/deps.hpp"

namespace qm::tasks {

// The content of "tasks.json". The API token is never part of it: it lives in the keyring.
struct TasksConfig {
    std::string server_url;
    std::optional<std::string> last_workspace_id;
    bool operator==(const TasksConfig&) const = default;
};

// The settings as the page sees them.
struct TasksSettings {
    std::string server_url;
    bool has_token = false;
    std::optional<std::string> last_workspace_id;
    bool operator==(const TasksSettings&) const = default;
};

// Reads the file's text strictly: one object, either key may be missing (the default applies),
// other keys are ignored, a key given twice is an error, "server_url" must be a string.
json::Decoded<TasksConfig> parse_tasks_config_text(std::string_view text, std::string_view default_server_url);

// The file's text: pretty-printed, keys in their declared order, no newline at the end.
std::string tasks_config_text(const TasksConfig& config);

// {"server_url", "has_token", "last_workspace_id"}
nlohmann::ordered_json tasks_settings_json(const TasksSettings& settings);

// The defaults when "tasks.json" does not exist (nothing is created). Errors are Other:
// "{path}: {system's text}" when the path cannot be examined, the system's text when the file
// cannot be read or is not UTF-8, "{path}: {decoder's message}" when it does not decode.
Result<TasksConfig> load_tasks_config(const TasksDeps& deps);

// Replaces "tasks.json" in one step, creating the config directory when needed.
Result<void> save_tasks_config(const TasksConfig& config);

async::Awaitable<Result<TasksSettings>> load_tasks_settings(TasksDeps deps);

// The commands.
async::Awaitable<Result<TasksSettings>> get_tasks_settings(TasksDeps deps);
// A token is bound to its server's origin: changing the origin without a new token while one is
// stored fails; with a new token the old one is deleted before the file is written. Saving,
// disconnecting and changing the workspace never interleave their rewrites of the file.
async::Awaitable<Result<TasksSettings>> save_tasks_settings(
    std::string server_url, std::optional<std::string> token, TasksDeps deps);
// Deletes the token, then answers the settings; the file is not written.
async::Awaitable<Result<TasksSettings>> disconnect_tasks(TasksDeps deps);
// Stores the workspace exactly as given.
Result<void> set_tasks_workspace(std::string workspace_id, const TasksDeps& deps);

} // namespace qm::tasks
