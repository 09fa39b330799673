/*
 * Declares the task-server handlers in the two shapes the dispatcher knows: set_tasks_workspace is
 * inline, the others are spawned coroutines that take their context by value, so it stays in the
 * coroutine's frame across suspensions.
 */
#pragma once

#include "commands/args.hpp"
#include "commands/handler.hpp"

namespace qm::commands {

// The task-server commands, over the process's keyring, HTTP client and build settings.
async::Awaitable<Result<Json>> get_tasks_settings(CommandContext context, NoArgs args);
// Answers with settings JSON in the same form as get_tasks_settings, as does disconnect_tasks.
async::Awaitable<Result<Json>> save_tasks_settings(CommandContext context, TasksServerArgs args);
async::Awaitable<Result<Json>> disconnect_tasks(CommandContext context, NoArgs args);
Result<Json> set_tasks_workspace(const CommandContext& context, SetTasksWorkspaceArgs args);
async::Awaitable<Result<Json>> tasks_test_connection(CommandContext context, TasksServerArgs args);
async::Awaitable<Result<Json>> tasks_api(CommandContext context, TasksApiArgs args);
// Accepts a context whose application or state is null.
async::Awaitable<Result<Json>> tasks_upload_attachment(CommandContext context, TasksUploadArgs args);
async::Awaitable<Result<Json>> tasks_download_attachment(CommandContext context, TasksDownloadArgs args);

} // namespace qm::commands
