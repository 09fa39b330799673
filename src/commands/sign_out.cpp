/*
 * Passes the account to app::sign_out and answers null, or the error it returned.
 */
#include "commands/sign_out.hpp"

#include "app/sign_out.hpp"

namespace qm::commands {

async::Awaitable<Result<Json>> sign_out(CommandContext context, AccountArgs args)
{
    QM_CO_TRY_VOID(co_await app::sign_out(context.state, std::move(args.account)));
    co_return Json(nullptr);
}

} // namespace qm::commands
