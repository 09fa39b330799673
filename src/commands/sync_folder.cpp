#include "commands/sync_folder.hpp"

#include <iostream>

#include "commands/cache_json.hpp"
#include "core/freed_memory.hpp"
#include "imap/commands.hpp"
#include "state/app_state.hpp"
#include "sync/account_session.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/prefetch.hpp"
#include "watcher/supervisor.hpp"

namespace qm::commands {
namespace {

constexpr std::uint32_t kListLimit = 500;
constexpr std::uint32_t kPrefetchLimit = 300;

// The folder list first when none is cached for the account, then the folder itself.
async::Awaitable<Result<void>> sync_into_cache(
    imap::Session& session, std::shared_ptr<AppState> state, std::string account, std::string folder)
{
    QM_CO_TRY(auto folders, co_await db::folders_with_unread(state->pool, account));
    if (folders.empty()) {
        // The first list of a new cache may name folders to watch; their watchers start now.
        QM_CO_TRY_VOID(co_await watcher::sync_folder_list_and_wake(state, session, account));
    }
    co_return co_await sync::sync_mailbox(session, state->pool, account, folder, {&state->flag_refreshes, kRefreshReuse});
}

} // namespace

async::Awaitable<Result<Json>> sync_folder(CommandContext context, AccountFolderArgs args)
{
    auto& pool = context.state->pool;
    // Held from before the login until the message list is read, so the account's watchers, a
    // sign-out and other sync_folder calls wait for this one.
    auto lock = context.state->account_lock(args.account);
    auto guard = co_await lock->lock();
    QM_CO_TRY(auto session, co_await sync::session_for_account(args.account));
    auto synced = co_await sync_into_cache(*session, context.state, args.account, args.folder);
    if (!synced) {
        (void)co_await imap::logout(*session);
        co_return std::unexpected(std::move(synced).error());
    }
    // Exactly "INBOX": another spelling is an ordinary folder here.
    if (args.folder == "INBOX")
        async::spawn_detached(prefetch_task(context.app, args.account, std::move(session)));
    else
        (void)co_await imap::logout(*session);
    QM_CO_TRY(auto summaries, co_await db::list_messages(pool, args.account, args.folder, kListLimit));
    guard.release();
    co_return summaries_to_json(std::move(summaries));
}

async::Awaitable<void> prefetch_task(AppHandle app, std::string account, std::unique_ptr<imap::Session> session)
{
    auto state = app->state();
    // The mark keeps this away from an INBOX prefetch that runs already (here or in the INBOX
    // watcher); a task that finds it set leaves it alone.
    if (state && state->begin_prefetch(account)) {
        auto fetched = co_await sync::prefetch_bodies(*session, state->pool, account, "INBOX", kPrefetchLimit);
        if (!fetched)
            std::cerr << "prefetch for " << account << " failed: " << app_error_display(fetched.error()) << '\n';
        state->end_prefetch(account);
    }
    (void)co_await imap::logout(*session);
    release_freed_memory_soon();
}

} // namespace qm::commands
