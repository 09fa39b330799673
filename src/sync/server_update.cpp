#include "sync/server_update.hpp"

#include <iostream>

#include "imap/commands.hpp"
#include "sync/account_session.hpp"

namespace qm::sync {
namespace {

async::Awaitable<Result<void>> store_update(imap::Session& session, const ServerUpdate& update)
{
    if (const auto* add = std::get_if<AddFlag>(&update))
        co_return co_await imap::store_flags_uid(session, add->uid, add->flag);
    if (const auto* remove = std::get_if<RemoveFlag>(&update))
        co_return co_await imap::remove_flags_uid(session, remove->uid, remove->flag);
    co_return co_await imap::store_flags(session, "1:*", std::get<AddFlagAll>(update).flag);
}

async::Awaitable<Result<void>> write_update(std::string account, std::string folder, ServerUpdate update)
{
    QM_CO_TRY(auto session, co_await sync::session_for_account(account));
    // A folder that cannot be selected leaves nothing to log out of cleanly: the session is dropped.
    QM_CO_TRY_VOID(co_await imap::select_folder(*session, folder));
    auto stored = co_await store_update(*session, update);
    (void)co_await imap::logout(*session);
    co_return stored;
}

} // namespace

async::Awaitable<void> run_server_update(
    AppHandle, std::string account, std::string folder, ServerUpdate update, std::ostream& log)
{
    auto written = co_await write_update(account, folder, std::move(update));
    if (!written)
        log << "server update in " << account << '/' << folder << " failed: " << app_error_display(written.error()) << '\n';
}

async::Awaitable<void> run_server_update(AppHandle app, std::string account, std::string folder, ServerUpdate update)
{
    co_await run_server_update(std::move(app), std::move(account), std::move(folder), std::move(update), std::cerr);
}

void spawn_server_update(AppHandle app, std::string account, std::string folder, ServerUpdate update)
{
    async::spawn_detached(run_server_update(std::move(app), std::move(account), std::move(folder), std::move(update)));
}

} // namespace qm::sync
