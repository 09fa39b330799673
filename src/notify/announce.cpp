/*
 * Turns the new messages of a cycle into a sound and desktop notifications, and carries the chosen
 * action back into the application. announce_new_mail filters the rows, gathers context and
 * previews, and hands each notification to show_notification, whose callback passes the action key
 * to on_notification_action. That opens the window or spawns mark_read_from_notification, which
 * updates the cache and then calls the write-back. The write-back is the state shared here, kept
 * behind a mutex.
 */
#include "notify/announce.hpp"

#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/async/blocking.hpp"
#include "core/json/encode.hpp"
#include "notify/sound.hpp"
#include "settings/accounts.hpp"
#include "settings/icon_path.hpp"
#include "sync/server_update.hpp"

namespace qm::notify {

namespace {

std::mutex g_write_back_mutex;
SeenWriteBack g_write_back;

// Returns a copy, so the caller runs it with the mutex released; a write-back that called
// set_seen_write_back under the lock would deadlock.
SeenWriteBack seen_write_back()
{
    std::lock_guard lock(g_write_back_mutex);
    return g_write_back;
}

} // namespace

void set_seen_write_back(SeenWriteBack write_back)
{
    std::lock_guard lock(g_write_back_mutex);
    g_write_back = std::move(write_back);
}

async::Awaitable<Result<void>> announce_new_mail(AppHandle app, std::string account, std::string folder,
    std::optional<db::UidRange> before, std::vector<db::MessageSummary> summaries)
{
    const auto fresh = new_messages(before, summaries);
    if (fresh.empty())
        co_return Result<void> {};
    // Played before the focus check: with the main window focused, new mail is still heard and
    // only the notifications are left out.
    play_new_mail_sound();
    if (app->window().main_window_focused())
        co_return Result<void> {};

    auto state = app->state();
    if (!state)
        co_return std::unexpected(AppError::other("cache: not open"));

    // INBOX with a single account leaves this empty; another folder with two accounts gives the
    // folder's display name, then the account.
    std::vector<std::string> parts;
    if (folder != "INBOX") {
        QM_CO_TRY(auto folders, co_await db::folders_with_unread(state->pool, account));
        // The raw name stands in when no row matches the folder.
        std::string display = folder;
        for (const auto& row : folders) {
            if (row.name == folder) {
                display = row.display;
                break;
            }
        }
        parts.push_back(std::move(display));
    }
    auto load = [] { return settings::load_accounts(); };
    QM_CO_TRY(auto accounts, co_await async::run_blocking(load));
    if (accounts.size() >= 2)
        parts.push_back(account);
    const auto context = notification_context(parts);

    // Every entry is made, previews included, before anything is shown.
    std::vector<NewMailEntry> entries;
    entries.reserve(fresh.size());
    for (const auto& summary : fresh) {
        QM_CO_TRY(auto cached, co_await db::cached_raw(state->pool, summary.account, summary.folder, summary.uid));
        std::optional<std::string> preview;
        if (cached && cached->raw) {
            // The job owns the moved bytes for as long as it runs. A message without cached raw
            // bytes never gets here and keeps an empty preview.
            auto job = [raw = std::move(*cached->raw)] { return message_preview(raw); };
            preview = co_await async::run_blocking(std::move(job));
        }
        entries.push_back(new_mail_entry(summary, std::move(preview)));
    }

    const auto icon_path = settings::desktop_icon_path();
    const std::string icon = icon_path ? icon_path->string() : std::string();
    // Three messages give three notifications, each with its own target. A fourth switches to one
    // summary without a target, so its "default" action shows the window but emits no
    // "open-message".
    if (entries.size() <= 3) {
        for (const auto& entry : entries)
            show_notification(app, message_notification(entry, context, icon),
                NotificationTarget {entry.account, entry.folder, entry.uid});
    } else {
        show_notification(app, summary_notification(entries, context, icon), std::nullopt);
    }
    co_return Result<void> {};
}

void show_notification(
    const AppHandle& app, ports::DesktopNotification notification, std::optional<NotificationTarget> target)
{
    auto* notifier = app->notifier();
    if (!notifier) {
        std::cerr << "notification failed: no notification service\n";
        return;
    }
    // The callback keeps its own app handle and target, since it may run after this function has
    // returned.
    notifier->show(std::move(notification),
        [app, target = std::move(target)](Result<std::optional<std::string>> outcome) {
            if (!outcome) {
                std::cerr << "notification failed: " << outcome.error().text() << "\n";
                return;
            }
            // Closed (expired, dismissed, closed by the service): nothing more.
            if (*outcome)
                on_notification_action(**outcome, target, app);
        });
}

void on_notification_action(std::string_view key, const std::optional<NotificationTarget>& target, const AppHandle& app)
{
    if (key == "default") {
        app->window().show_main_window();
        if (target) {
            nlohmann::ordered_json payload;
            payload["account"] = target->account;
            payload["folder"] = target->folder;
            payload["uid"] = target->uid;
            app->events().emit("open-message", json::dump_compact(payload));
        }
    } else if (key == "mark-read") {
        // The task gets its own copy of the target, because the one referred to here belongs to
        // the callback and may be gone before the task ends.
        if (target)
            async::spawn_detached(mark_read_from_notification(app, *target));
    }
}

async::Awaitable<void> mark_read_from_notification(AppHandle app, NotificationTarget target)
{
    auto state = app->state();
    // Starts as the error, so a missing state is reported the same way as a failed write.
    Result<void> updated = std::unexpected(AppError::other("cache: not open"));
    if (state) {
        // The \Seen for the server is queued with the cache write, so neither is kept alone.
        auto write = [&target](db::Connection& c) -> Result<void> {
            QM_TRY(auto transaction, db::Transaction::begin(c));
            QM_TRY_VOID(db::set_unread_flag(c, target.account, target.folder, target.uid, false));
            QM_TRY_VOID(sync::record_server_update(c, target.account, target.folder, sync::AddFlag {target.uid, "\\Seen"}));
            return transaction.commit();
        };
        // `write` holds `target` by reference; the coroutine's frame keeps that parameter alive
        // across this await.
        updated = co_await state->pool.run(std::move(write));
    }
    if (!updated)
        std::cerr << "mark read from notification failed: " << app_error_display(updated.error()) << "\n";
    app->events().emit("mail-changed", "null");
    if (auto write_back = seen_write_back())
        write_back(app, target);
}

} // namespace qm::notify
