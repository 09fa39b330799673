#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/queries.hpp"
#include "notify/new_mail.hpp"
#include "state/application.hpp"

namespace qm::notify {

// Starts sending the queued change that adds \Seen to the target message to the server, in the
// background; returns at once.
using SeenWriteBack = std::function<void(const AppHandle&, const NotificationTarget&)>;

// The write-back that mark_read_from_notification starts; without one the queued change waits
// for the account's next write-back or the next start.
void set_seen_write_back(SeenWriteBack write_back);

// The last step of a watcher's cycle: plays the sound when the cycle brought new unread mail and,
// unless the main window has the focus, shows one notification per new message for up to three
// and one summary notification for more. `before` is the folder's cached UID range before the
// cycle, `summaries` its newest cached rows after it, highest UID first. A failed read of the
// folder list, the account list or a cached message is the error, and nothing is shown then.
async::Awaitable<Result<void>> announce_new_mail(AppHandle app, std::string account, std::string folder,
    std::optional<db::UidRange> before, std::vector<db::MessageSummary> summaries);

// Shows the notification through the application's notifier without waiting; its outcome goes
// to on_notification_action. A notification that cannot be shown is a line on standard error.
void show_notification(
    const AppHandle& app, ports::DesktopNotification notification, std::optional<NotificationTarget> target);

// "default" shows the main window and, for a message, emits "open-message"; "mark-read" starts
// mark_read_from_notification for a message; other keys do nothing.
void on_notification_action(std::string_view key, const std::optional<NotificationTarget>& target, const AppHandle& app);

// Marks the cached message read and queues its \Seen for the server in one transaction (a failure
// is a line on standard error, and the rest still runs), emits "mail-changed" and starts the
// server write-back.
async::Awaitable<void> mark_read_from_notification(AppHandle app, NotificationTarget target);

} // namespace qm::notify
