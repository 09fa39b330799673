/*
 * Runs the account commands by passing their decoded arguments to the account registry; success is
 * answered with JSON null, and a registry failure is returned as it is.
 */
#include "commands/account_settings.hpp"

#include "app/account_registry.hpp"

namespace qm::commands {

async::Awaitable<Result<Json>> save_account(CommandContext context, SaveAccountArgs args)
{
    // Built before the call below, which moves args.password away.
    auto login = Credential::password(args.password);
    QM_CO_TRY_VOID(co_await app::add_account(context.state, std::move(args.account), std::move(args.password),
        std::move(args.replaces), std::move(login)));
    co_return Json(nullptr);
}

Result<Json> set_display_name(const CommandContext&, SetDisplayNameArgs args)
{
    QM_TRY_VOID(app::set_display_name(args.account, args.display_name));
    return Json(nullptr);
}

} // namespace qm::commands
