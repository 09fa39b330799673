/*
 * Adapts the task-server commands to the functions in tasks: each handler moves its decoded
 * arguments into one call, together with the default dependencies, and turns the result into the
 * command's JSON. Settings and server answers have a conversion helper each, and both pass an
 * error on unchanged. Only the attachment handlers use the command context, for events, the pool
 * or the application handle.
 */
#include "commands/task_server.hpp"

#include "state/app_state.hpp"
#include "tasks/download.hpp"
#include "tasks/proxy.hpp"
#include "tasks/settings.hpp"
#include "tasks/upload.hpp"

namespace qm::commands {
namespace {

// Takes the whole Result, so a handler can convert an awaited call in one expression; the value is
// read only after the error check.
Result<Json> settings_json(Result<tasks::TasksSettings> settings)
{
    if (!settings)
        return std::unexpected(std::move(settings).error());
    return tasks::tasks_settings_json(*settings);
}

Result<Json> response_json(Result<tasks::ApiResponse> answer)
{
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return tasks::tasks_response_json(*answer);
}

} // namespace

async::Awaitable<Result<Json>> get_tasks_settings(CommandContext, NoArgs)
{
    co_return settings_json(co_await tasks::get_tasks_settings(tasks::default_tasks_deps()));
}

async::Awaitable<Result<Json>> save_tasks_settings(CommandContext, TasksServerArgs args)
{
    co_return settings_json(co_await tasks::save_tasks_settings(
        std::move(args.server_url), std::move(args.token), tasks::default_tasks_deps()));
}

async::Awaitable<Result<Json>> disconnect_tasks(CommandContext, NoArgs)
{
    co_return settings_json(co_await tasks::disconnect_tasks(tasks::default_tasks_deps()));
}

// Not a coroutine: it has the inline handler shape, so the call is finished when this returns, and
// the main thread waits for it. Success carries no value and becomes null.
Result<Json> set_tasks_workspace(const CommandContext&, SetTasksWorkspaceArgs args)
{
    QM_TRY_VOID(tasks::set_tasks_workspace(std::move(args.workspace_id), tasks::default_tasks_deps()));
    return Json(nullptr);
}

async::Awaitable<Result<Json>> tasks_test_connection(CommandContext, TasksServerArgs args)
{
    co_return response_json(co_await tasks::tasks_test_connection(
        std::move(args.server_url), std::move(args.token), tasks::default_tasks_deps()));
}

async::Awaitable<Result<Json>> tasks_api(CommandContext, TasksApiArgs args)
{
    co_return response_json(co_await tasks::tasks_api(std::move(args.method), std::move(args.path),
        std::move(args.query), std::move(args.body), tasks::default_tasks_deps()));
}

async::Awaitable<Result<Json>> tasks_upload_attachment(CommandContext context, TasksUploadArgs args)
{
    // Neither the application nor the state is required: without the first `events` is null, and
    // without the second `pool` keeps its default value.
    tasks::UploadPorts ports;
    ports.events = context.app ? &context.app->events() : nullptr;
    if (context.state)
        ports.pool = context.state->pool;
    co_return response_json(co_await tasks::tasks_upload_attachment(std::move(args.task_id), std::move(args.source),
        std::move(args.progress_id), tasks::default_tasks_deps(), std::move(ports)));
}

// The application handle is passed on as it is, without the check for an empty one that the upload
// handler makes.
async::Awaitable<Result<Json>> tasks_download_attachment(CommandContext context, TasksDownloadArgs args)
{
    co_return response_json(co_await tasks::tasks_download_attachment(std::move(args.attachment_id),
        std::move(args.file_name), args.save, tasks::default_tasks_deps(), context.app));
}

} // namespace qm::commands
