#include "commands/dispatcher.hpp"

#include <string_view>

#include "app/application.hpp"
#include "core/async/task.hpp"

namespace qm::commands {
namespace {

async::Awaitable<void> app_ready(Invocation invocation)
{
    co_await app::ready_gate().wait_open();
    invocation.respond.ok(nullptr);
}

} // namespace

bool invoke_handler(Invocation& invocation)
{
    const std::string_view name = invocation.command;
    if (name == "app_ready") {
        async::spawn_detached(app_ready(std::move(invocation)));
        return true;
    }
    return false;
}

} // namespace qm::commands
