#include "tasks/settings.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/stat.h>

#include "core/async/sync.hpp"
#include "core/files.hpp"
#include "core/json/decode.hpp"
#include "core/json/encode.hpp"
#include "secrets/keyring.hpp"
#include "settings/accounts.hpp"
#include "tasks/server_url.hpp"

namespace qm::tasks {
namespace {

constexpr std::string_view kFileName = "tasks.json";

// Whether a token stored for `stored` may go to `address`. A stored address that no longer parses
// has no origin, so nothing matches it.
bool same_origin(std::string_view stored, std::string_view address)
{
    auto a = server_origin(stored);
    auto b = server_origin(address);
    return a && b && *a == *b;
}

// Two locks keep the file and the token it is bound to in step. The command lock serialises the
// changes that span keyring calls (saving, disconnecting) and is held across them. The file lock is
// held only while one reading, change and rewriting of the file runs, never across a wait, so the
// workspace change on the GUI main thread blocks for a file read and write at most. Order: the
// command lock, then the file lock.
async::AsyncMutex& settings_command_lock()
{
    static async::AsyncMutex lock;
    return lock;
}

std::mutex& config_file_lock()
{
    static std::mutex lock;
    return lock;
}

// Reads the file, applies `change` and writes it back, with no other writer in between.
Result<void> update_tasks_config(const TasksDeps& deps, const std::function<void(TasksConfig&)>& change)
{
    std::lock_guard file(config_file_lock());
    QM_TRY(auto config, load_tasks_config(deps));
    change(config);
    return save_tasks_config(config);
}

} // namespace

json::Decoded<TasksConfig> parse_tasks_config_text(std::string_view text, std::string_view default_server_url)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(value.error());
    TasksConfig config {std::string(default_server_url), std::nullopt};
    auto walked = json::visit_fields(*value, "struct TasksConfig", {"server_url", "last_workspace_id"},
        [&](std::size_t field, const json::Value& member) -> json::Decoded<void> {
            if (field == 0)
                return json::assign(json::as_string(member), config.server_url);
            return json::assign(json::as_optional_string(member), config.last_workspace_id);
        });
    if (!walked)
        return std::unexpected(walked.error());
    return config;
}

std::string tasks_config_text(const TasksConfig& config)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["server_url"] = config.server_url;
    out["last_workspace_id"] = config.last_workspace_id ? nlohmann::ordered_json(*config.last_workspace_id) : nullptr;
    return json::dump_pretty(out);
}

nlohmann::ordered_json tasks_settings_json(const TasksSettings& settings)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["server_url"] = settings.server_url;
    out["has_token"] = settings.has_token;
    out["last_workspace_id"]
        = settings.last_workspace_id ? nlohmann::ordered_json(*settings.last_workspace_id) : nullptr;
    return out;
}

Result<TasksConfig> load_tasks_config(const TasksDeps& deps)
{
    QM_TRY(auto path, settings::app_config_file(kFileName));
    // Only a file that is not there means the defaults: a path that cannot be examined, read as
    // defaults, would send the token to the default server.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return TasksConfig {std::string(deps.default_server_url), std::nullopt};
        return std::unexpected(AppError::other(path.string() + ": " + std::strerror(errno)));
    }
    QM_TRY(auto text, read_text_file(path));
    auto config = parse_tasks_config_text(text, deps.default_server_url);
    if (!config)
        return std::unexpected(AppError::other(path.string() + ": " + config.error().text()));
    return std::move(*config);
}

Result<void> save_tasks_config(const TasksConfig& config)
{
    QM_TRY(auto path, settings::app_config_file(kFileName));
    QM_TRY_VOID(qm::create_directories(path.parent_path()));
    return write_file_atomic(path, tasks_config_text(config));
}

async::Awaitable<Result<TasksSettings>> load_tasks_settings(TasksDeps deps)
{
    QM_CO_TRY(auto config, load_tasks_config(deps));
    QM_CO_TRY(auto token, co_await secrets::get_tasks_token(deps.keyring));
    co_return TasksSettings {std::move(config.server_url), token.has_value(), std::move(config.last_workspace_id)};
}

async::Awaitable<Result<TasksSettings>> get_tasks_settings(TasksDeps deps)
{
    co_return co_await load_tasks_settings(deps);
}

async::Awaitable<Result<TasksSettings>> save_tasks_settings(
    std::string server_url, std::optional<std::string> token, TasksDeps deps)
{
    const std::string key(secrets::kTasksTokenKey);
    QM_CO_TRY(auto address, normalize_server_url(server_url));
    auto command = co_await settings_command_lock().lock();
    // Only the workspace can change in the file until this command ends, so the server judged
    // here is still the file's when it is rewritten.
    QM_CO_TRY(auto config, load_tasks_config(deps));
    const bool origin_kept = same_origin(config.server_url, address);
    auto rewrite = [&] {
        return update_tasks_config(deps, [&](TasksConfig& current) {
            if (address != current.server_url)
                current.last_workspace_id.reset();
            current.server_url = address;
        });
    };

    const std::string typed = token ? std::string(trim_white_space(*token)) : std::string();
    if (typed.empty()) {
        if (!origin_kept) {
            QM_CO_TRY(auto stored, co_await secrets::get_tasks_token(deps.keyring));
            if (stored)
                co_return std::unexpected(other_origin_error());
        }
        QM_CO_TRY_VOID(rewrite());
    } else if (origin_kept) {
        QM_CO_TRY_VOID(co_await secrets::set_secret(key, typed, deps.keyring));
        QM_CO_TRY_VOID(rewrite());
    } else {
        // The old server's token goes first, and the new one is stored only once the file names
        // its server: a failure in between leaves no token beside the wrong address.
        QM_CO_TRY_VOID(co_await secrets::delete_secret(key, deps.keyring));
        QM_CO_TRY_VOID(rewrite());
        QM_CO_TRY_VOID(co_await secrets::set_secret(key, typed, deps.keyring));
    }
    co_return co_await load_tasks_settings(deps);
}

async::Awaitable<Result<TasksSettings>> disconnect_tasks(TasksDeps deps)
{
    const std::string key(secrets::kTasksTokenKey);
    auto command = co_await settings_command_lock().lock();
    QM_CO_TRY_VOID(co_await secrets::delete_secret(key, deps.keyring));
    co_return co_await load_tasks_settings(deps);
}

Result<void> set_tasks_workspace(std::string workspace_id, const TasksDeps& deps)
{
    return update_tasks_config(deps, [&](TasksConfig& config) { config.last_workspace_id = std::move(workspace_id); });
}

} // namespace qm::tasks
