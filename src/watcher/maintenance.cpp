#include "watcher/maintenance.hpp"

#include <iostream>

#include "core/async/blocking.hpp"
#include "imap/commands.hpp"
#include "settings/accounts.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/message_ids.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/supervisor.hpp"

namespace qm::watcher {

bool session_in_step(const AppError& error)
{
    if (error.kind() == AppError::Kind::Network)
        return false;
    // imap_error's text for a response the client could not read.
    return !error.text().starts_with("parse: ");
}

async::Awaitable<Result<void>> backfill_account_ids(
    AppHandle app, imap::Session& session, std::string account, std::vector<db::FolderRow> rows)
{
    auto state = app_state(app);
    if (auto filled = co_await sync::backfill_message_ids(state->pool); !filled)
        std::cerr << "Message-ID backfill failed: " + app_error_display(filled.error()) + "\n";

    for (const auto& row : rows) {
        auto lock = state->account_lock(account);
        auto guard = co_await lock->lock();
        auto filled = co_await sync::backfill_envelope_ids(session, state->pool, account, row.name, kEnvelopeBackfillLimit);
        if (filled)
            continue;
        std::cerr << "Message-ID backfill of " + account + "/" + row.name + " failed: " + app_error_display(filled.error()) + "\n";
        if (!session_in_step(filled.error()))
            co_return std::unexpected(filled.error());
    }
    co_return Result<void> {};
}

async::Awaitable<Result<void>> inbox_maintenance(AppHandle app, imap::Session& session, std::string account)
{
    auto state = app_state(app);
    QM_CO_TRY(auto rows, co_await db::folders_with_unread(state->pool, account));
    auto find = [account] { return settings::find_account(account); };
    QM_CO_TRY(auto config, co_await async::run_blocking(std::move(find)));
    QM_CO_TRY(auto targets, co_await watch_targets(app, std::move(config)));

    for (const auto& row : rows) {
        if (row.name == "INBOX" || targets.contains(row.name))
            continue;
        auto lock = state->account_lock(account);
        auto guard = co_await lock->lock();
        auto synced = co_await sync::sync_mailbox(session, state->pool, account, row.name, {&state->flag_refreshes});
        if (synced)
            continue;
        std::cerr << "sync of " + account + "/" + row.name + " failed: " + app_error_display(synced.error()) + "\n";
        // After a broken connection or an unreadable answer the next command would read the
        // wrong replies; the session ends here and the watcher starts a fresh one.
        if (!session_in_step(synced.error()))
            co_return std::unexpected(synced.error());
    }

    QM_CO_TRY_VOID(co_await backfill_account_ids(app, session, account, std::move(rows)));
    // A session still on INBOX hears of its changes there (in IDLE at the latest); another SELECT
    // would add nothing.
    if (session.selected() != "INBOX")
        QM_CO_TRY_VOID(co_await imap::select_folder(session, "INBOX"));
    emit_mail_changed(app);
    co_return Result<void> {};
}

} // namespace qm::watcher
