#include "commands/message_changing.hpp"

#include "commands/cache_json.hpp"
#include "db/message_changes.hpp"
#include "db/queries.hpp"
#include "imap/commands.hpp"
#include "state/app_state.hpp"
#include "sync/account_session.hpp"
#include "sync/folder_sync.hpp"
#include "sync/server_update.hpp"

namespace qm::commands {
namespace {

constexpr std::uint32_t kListLimit = 500;
constexpr const char* kSeen = "\\Seen";

// The first folder of the server's own list with the trash role; the cached list is not asked, so
// a Trash created or renamed since the last folder synchronisation is still found.
async::Awaitable<Result<std::string>> server_trash_folder(imap::Session& session)
{
    QM_CO_TRY(auto folders, co_await sync::list_server_folders(session));
    for (auto& folder : folders)
        if (folder.role == "trash")
            co_return std::move(folder.name);
    co_return std::unexpected(AppError::other("Could not find the Trash folder on the server."));
}

// Removes the message from the selected folder: for good when it lies in Trash, else by moving it
// there (UID MOVE, or UID COPY and an expunge where the server has no MOVE).
async::Awaitable<Result<void>> remove_on_server(imap::Session& session, std::string folder, std::uint32_t uid, bool in_trash)
{
    QM_CO_TRY_VOID(co_await imap::select_folder(session, folder));
    if (in_trash)
        co_return co_await imap::expunge_uid(session, uid);
    QM_CO_TRY(auto trash, co_await server_trash_folder(session));
    QM_CO_TRY(auto caps, co_await imap::capabilities(session));
    if (imap::has_capability(caps, "MOVE"))
        co_return co_await imap::move_uid(session, uid, trash);
    QM_CO_TRY_VOID(co_await imap::copy_uid(session, uid, trash));
    co_return co_await imap::expunge_uid(session, uid);
}

} // namespace

async::Awaitable<Result<Json>> set_read(CommandContext context, SetReadArgs args)
{
    sync::ServerUpdate update = sync::RemoveFlag {args.uid, kSeen};
    if (args.read)
        update = sync::AddFlag {args.uid, kSeen};
    // The change is queued with the cache write: neither is kept without the other.
    auto write = [&](db::Connection& c) -> Result<void> {
        QM_TRY(auto transaction, db::Transaction::begin(c));
        QM_TRY_VOID(db::set_unread_flag(c, args.account, args.folder, args.uid, !args.read));
        QM_TRY_VOID(sync::record_server_update(c, args.account, args.folder, update));
        return transaction.commit();
    };
    QM_CO_TRY_VOID(co_await context.state->pool.run(std::move(write)));
    sync::send_server_updates(context.app, args.account);
    co_return Json(nullptr);
}

async::Awaitable<Result<Json>> mark_all_read(CommandContext context, AccountFolderArgs args)
{
    auto write = [&](db::Connection& c) -> Result<void> {
        QM_TRY(auto transaction, db::Transaction::begin(c));
        // The messages the user has; mail that arrives before the server hears of it stays unread.
        QM_TRY(auto range, db::folder_uid_range(c, args.account, args.folder));
        QM_TRY_VOID(db::mark_folder_read(c, args.account, args.folder));
        // A folder without a cached message shows the user nothing to mark.
        if (range)
            QM_TRY_VOID(sync::record_server_update(c, args.account, args.folder, sync::AddFlagAll {kSeen, range->highest}));
        return transaction.commit();
    };
    QM_CO_TRY_VOID(co_await context.state->pool.run(std::move(write)));
    sync::send_server_updates(context.app, args.account);
    QM_CO_TRY(auto summaries,
        co_await db::list_messages(context.state->pool, std::move(args.account), std::move(args.folder), kListLimit));
    co_return summaries_to_json(std::move(summaries));
}

async::Awaitable<Result<Json>> delete_message(CommandContext context, MessageRefArgs args)
{
    // The cached role alone decides: a folder without a row counts as an ordinary folder.
    QM_CO_TRY(auto role, co_await db::cached_folder_role(context.state->pool, args.account, args.folder));
    const bool in_trash = role == "trash";
    QM_CO_TRY(auto session, co_await sync::session_for_account(args.account));
    auto removed = co_await remove_on_server(*session, args.folder, args.uid, in_trash);
    (void)co_await imap::logout(*session);
    QM_CO_TRY_VOID(removed);
    // The server has done its part; a failure here leaves a row that the folder's next
    // synchronisation removes.
    QM_CO_TRY_VOID(co_await db::delete_cached_message(context.state->pool, args.account, args.folder, args.uid));
    co_return Json(in_trash);
}

} // namespace qm::commands
