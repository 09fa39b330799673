/*
 * Routes a page invocation to its handler and sends back the result. invoke_handler finds the name
 * in kWired and calls that entry's start function, which runs the handler at once, spawns it as a
 * task or queues it behind earlier read marks. In each mode the context is built first, then the
 * arguments are decoded, and a failure of either refuses the invocation before the handler runs.
 * The handler's value or error then goes out through answer. A few small commands are implemented
 * here as well.
 */
#include "commands/dispatcher.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "commands/account_settings.hpp"
#include "commands/args.hpp"
#include "commands/attachment_commands.hpp"
#include "commands/cache_reading.hpp"
#include "commands/discovery.hpp"
#include "commands/google_sign_in.hpp"
#include "commands/handler.hpp"
#include "commands/message_changing.hpp"
#include "commands/message_reading.hpp"
#include "commands/send_message.hpp"
#include "commands/sign_out.hpp"
#include "commands/sync_folder.hpp"
#include "commands/task_server.hpp"
#include "commands/watched_folders.hpp"
#include "core/async/runtime.hpp"
#include "core/freed_memory.hpp"
#include "settings/accounts.hpp"
#include "state/application.hpp"

namespace qm::commands {
namespace {

// Answers an invocation with a handler's result: the value, or the command error object.
void answer(Invocation& invocation, Result<Json> result)
{
    if (result)
        invocation.respond.ok(*result);
    else
        invocation.respond.err(result.error());
    // Comes after the response, when the handler's work is over and its large buffers are likely
    // to be free.
    release_freed_memory_soon();
}

// Builds the handler's context; refuses and gives nothing when the state is needed but missing.
std::optional<CommandContext> context_for(Invocation& invocation, bool needs_state)
{
    // Without an application there is no state either, so both cases end in the same refusal for a
    // command that needs state. Commands that don't need it go on with a null state.
    CommandContext context {invocation.app, invocation.app ? invocation.app->state() : nullptr};
    if (needs_state && !context.state) {
        invocation.respond.refuse(state_not_registered_text(invocation.command));
        return std::nullopt;
    }
    return context;
}

// Decodes the raw arguments into the handler's own type. A mismatch is refused with a text naming
// the command, so handlers see only arguments that decoded.
template <class Args>
std::optional<Args> decoded_args(Invocation& invocation)
{
    auto args = decode_args<Args>(invocation.args);
    if (!args) {
        invocation.respond.refuse(invalid_args_text(args.error(), invocation.command));
        return std::nullopt;
    }
    return std::move(*args);
}

// Handler and NeedsState are template parameters, so each command gets its own function with the
// one signature that kWired can store. The handler runs to its end on the calling thread and
// should therefore be quick.
template <class Args, InlineHandler<Args> Handler, bool NeedsState>
void start_inline(Invocation& invocation)
{
    auto context = context_for(invocation, NeedsState);
    if (!context)
        return;
    auto args = decoded_args<Args>(invocation);
    if (!args)
        return;
    answer(invocation, Handler(*context, std::move(*args)));
}

// Takes the invocation by value because the task outlives the call that started it; the coroutine
// keeps it until the answer is sent. The state is looked up when the task runs, not when it was
// spawned.
template <class Args, SpawnedHandler<Args> Handler, bool NeedsState>
async::Awaitable<void> spawned_task(Invocation invocation)
{
    auto context = context_for(invocation, NeedsState);
    if (!context)
        co_return;
    auto args = decoded_args<Args>(invocation);
    if (!args)
        co_return;
    answer(invocation, co_await Handler(std::move(*context), std::move(*args)));
}

template <class Args, SpawnedHandler<Args> Handler, bool NeedsState>
void start_spawned(Invocation& invocation)
{
    // Moves the invocation into the task, so the caller's object must not be used after this.
    async::spawn_detached(spawned_task<Args, Handler, NeedsState>(std::move(invocation)));
}

// Read marks run one after another in the order they arrived: the page does not wait for one
// answer before sending the next, and two quick changes of one message must end in the later
// one, in the cache and on the server. Each is a short cache write, so none waits long.
class ArrivalOrder {
public:
    // Queues the task and starts a runner if none is active. The order rests on a task's body not
    // starting before run() awaits it.
    void start(async::Awaitable<void> task)
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // At most one runner exists at a time. Of two quick marks, the first spawns run() and the
        // second, if that is still busy, just joins the queue.
        if (!m_running) {
            m_running = true;
            async::spawn_detached(run());
        }
    }

private:
    // Takes tasks from the front one at a time and awaits each to its end before fetching the
    // next, then finishes when the queue is empty.
    async::Awaitable<void> run()
    {
        for (;;) {
            // Declared outside the locked block so that the task outlives the lock. Holding the
            // mutex across the co_await would block start() for as long as the mark runs.
            std::optional<async::Awaitable<void>> next;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty()) {
                    // Cleared under the same lock that saw the empty queue. Otherwise a start() in
                    // between could see a runner that is about to end, and its task would sit in
                    // the queue until the next mark.
                    m_running = false;
                    co_return;
                }
                next.emplace(std::move(m_tasks.front()));
                m_tasks.pop_front();
            }
            co_await std::move(*next);
        }
    }

    // Guards both m_tasks and m_running, which start() and run() may touch from different threads.
    std::mutex m_mutex;
    std::deque<async::Awaitable<void>> m_tasks;
    bool m_running = false;
};

// Never destroyed: the last mark's task still ends its turn after its answer, which may be the
// program's last.
ArrivalOrder& read_marks_order()
{
    static auto* order = new ArrivalOrder;
    return *order;
}

// Every command wired through this shares one queue, so a set_read sent after a mark_all_read also
// takes effect after it. Context and arguments are checked only when the task's turn comes, so
// refusals keep the order as well.
template <class Args, SpawnedHandler<Args> Handler, bool NeedsState>
void start_in_order(Invocation& invocation)
{
    read_marks_order().start(spawned_task<Args, Handler, NeedsState>(std::move(invocation)));
}

// The commands answered here.

async::Awaitable<Result<Json>> app_ready(CommandContext, NoArgs)
{
    // Holds the answer back until the gate opens, so the page can await this command before it
    // goes on.
    co_await ready_gate().wait_open();
    co_return Json(nullptr);
}

// Reads the accounts from the settings on each call, so the answer reflects the stored list.
Result<Json> list_accounts(const CommandContext&, NoArgs)
{
    QM_TRY(auto accounts, settings::load_accounts());
    Json list = Json::array();
    for (const auto& account : accounts)
        list.push_back(settings::account_config_json(account));
    return list;
}

Result<Json> google_available(const CommandContext&, NoArgs) { return Json(true); }

Result<Json> google_sign_in_cancel(const CommandContext& context, NoArgs)
{
    // Dereferences the state unchecked, which is why this command is wired with NeedsState true.
    // The answer is null whether or not a sign-in was waiting.
    context.state->sign_in_cancel.notify_all();
    return Json(nullptr);
}

// A tray failure reaches the page as the command error and leaves the icon as it was; without a
// tray (tests, no indicator library) the call changes nothing.
Result<Json> set_unread_count(const CommandContext& context, SetUnreadCountArgs args)
{
    if (auto* tray = context.app->tray())
        QM_TRY_VOID(tray->set_unread_count(args.count));
    return Json(nullptr);
}

// The start pointer decides how a command is run; run only reports the mode through
// wired_commands. The two must be kept in agreement by hand.
struct Wired {
    std::string_view name;
    Run run;
    void (*start)(Invocation&);
};

// The last template argument must be true for a handler that uses context.state, since it is what
// turns a missing state into a refusal instead of a null dereference. set_read and mark_all_read
// go through start_in_order but still count as Spawned.
constexpr Wired kWired[] = {
    {"app_ready", Run::Spawned, &start_spawned<NoArgs, app_ready, false>},
    {"list_accounts", Run::Inline, &start_inline<NoArgs, list_accounts, false>},
    {"google_available", Run::Inline, &start_inline<NoArgs, google_available, false>},
    {"google_sign_in_cancel", Run::Inline, &start_inline<NoArgs, google_sign_in_cancel, true>},
    {"set_unread_count", Run::Inline, &start_inline<SetUnreadCountArgs, set_unread_count, false>},
    {"list_folders", Run::Spawned, &start_spawned<NoArgs, list_folders, true>},
    {"list_cached", Run::Spawned, &start_spawned<AccountFolderArgs, list_cached, true>},
    {"search_messages", Run::Spawned, &start_spawned<SearchMessagesArgs, search_messages, true>},
    {"find_message", Run::Spawned, &start_spawned<FindMessageArgs, find_message, true>},
    {"notification_target", Run::Inline, &start_inline<NotificationTargetArgs, notification_target, false>},
    {"set_read", Run::Spawned, &start_in_order<SetReadArgs, set_read, true>},
    {"mark_all_read", Run::Spawned, &start_in_order<AccountFolderArgs, mark_all_read, true>},
    {"delete_message", Run::Spawned, &start_spawned<MessageRefArgs, delete_message, true>},
    {"sync_folder", Run::Spawned, &start_spawned<AccountFolderArgs, sync_folder, true>},
    {"get_tasks_settings", Run::Spawned, &start_spawned<NoArgs, get_tasks_settings, false>},
    {"save_tasks_settings", Run::Spawned, &start_spawned<TasksServerArgs, save_tasks_settings, false>},
    {"disconnect_tasks", Run::Spawned, &start_spawned<NoArgs, disconnect_tasks, false>},
    {"set_tasks_workspace", Run::Inline, &start_inline<SetTasksWorkspaceArgs, set_tasks_workspace, false>},
    {"tasks_test_connection", Run::Spawned, &start_spawned<TasksServerArgs, tasks_test_connection, false>},
    {"tasks_api", Run::Spawned, &start_spawned<TasksApiArgs, tasks_api, false>},
    {"tasks_upload_attachment", Run::Spawned, &start_spawned<TasksUploadArgs, tasks_upload_attachment, true>},
    {"tasks_download_attachment", Run::Spawned, &start_spawned<TasksDownloadArgs, tasks_download_attachment, false>},
    {"lookup_mx", Run::Spawned, &start_spawned<DomainArgs, lookup_mx, false>},
    {"lookup_domain_config", Run::Spawned, &start_spawned<DomainConfigArgs, lookup_domain_config, false>},
    {"lookup_ispdb", Run::Spawned, &start_spawned<DomainArgs, lookup_ispdb, false>},
    {"peek_message", Run::Spawned, &start_spawned<MessageRefArgs, peek_message, true>},
    {"open_message", Run::Spawned, &start_spawned<MessageRefArgs, open_message, true>},
    {"sign_out", Run::Spawned, &start_spawned<AccountArgs, sign_out, true>},
    {"google_sign_in", Run::Spawned, &start_spawned<GoogleSignInArgs, google_sign_in, true>},
    {"save_account", Run::Spawned, &start_spawned<SaveAccountArgs, save_account, true>},
    {"set_display_name", Run::Inline, &start_inline<SetDisplayNameArgs, set_display_name, false>},
    {"get_watched_folders", Run::Spawned, &start_spawned<NoArgs, get_watched_folders, true>},
    {"set_folder_watched", Run::Spawned, &start_spawned<SetFolderWatchedArgs, set_folder_watched, true>},
    {"save_attachment", Run::Spawned, &start_spawned<AttachmentRefArgs, save_attachment, true>},
    {"open_attachment", Run::Spawned, &start_spawned<AttachmentRefArgs, open_attachment, true>},
    {"pick_files", Run::Spawned, &start_spawned<NoArgs, pick_files, false>},
    {"describe_files", Run::Inline, &start_inline<DescribeFilesArgs, describe_files, false>},
    {"get_image_trust", Run::Inline, &start_inline<NoArgs, get_image_trust, false>},
    {"set_image_trust", Run::Inline, &start_inline<SetImageTrustArgs, set_image_trust, false>},
    {"send_message", Run::Spawned, &start_spawned<SendMessageArgs, send_message, true>},
};

} // namespace

std::string state_not_registered_text(std::string_view command)
{
    return "command " + std::string(command) + " needs the application state, which is not registered yet";
}

// Returning true means only that a handler was started; a refused or failed command returns true
// too, and its outcome goes through the invocation's responder.
bool invoke_handler(Invocation& invocation)
{
    const std::string_view name = invocation.command;
    for (const auto& command : kWired) {
        if (command.name == name) {
            // A spawned command moves the invocation away here, and name views its command text,
            // so neither may be read after this call.
            command.start(invocation);
            return true;
        }
    }
    return false;
}

std::vector<CommandInfo> wired_commands()
{
    std::vector<CommandInfo> out;
    for (const auto& command : kWired)
        out.push_back({command.name, command.run});
    return out;
}

} // namespace qm::commands
