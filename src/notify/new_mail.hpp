#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries.hpp"
#include "ports/desktop.hpp"

namespace qm::notify {

// The message a notification stands for; the summary notification has none.
struct NotificationTarget {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;

    bool operator==(const NotificationTarget&) const = default;
};

// One prepared notification line per new message.
struct NewMailEntry {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    std::string sender;
    std::string subject;
    std::optional<std::string> preview;

    bool operator==(const NewMailEntry&) const = default;
};

// Longest preview in bytes; a longer text is cut to whole characters within kPreviewCutBytes
// and "..." is added.
inline constexpr std::size_t kPreviewMaxBytes = 140;
inline constexpr std::size_t kPreviewCutBytes = 137;

// The rows that are new: above the highest UID cached before the cycle and unread, in list order.
// Nothing is new when the folder held no message before.
std::vector<db::MessageSummary> new_messages(
    const std::optional<db::UidRange>& before, std::span<const db::MessageSummary> summaries);

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; nothing else changes.
std::string escape_markup(std::string_view text);

// A body text as a preview: every run of Unicode white space made one space and the ends trimmed,
// then cut to kPreviewMaxBytes; none when nothing is left.
std::optional<std::string> preview_text(std::string_view text);

// The preview of a raw message: its first text body part (HTML as plain text), else its first
// HTML body part as plain text; none when it cannot be parsed or has no such part.
std::optional<std::string> message_preview(std::string_view raw);

NewMailEntry new_mail_entry(const db::MessageSummary& summary, std::optional<std::string> preview);

// The context of the summary lines: the folder's display name (not for "INBOX"), then the
// account's e-mail when several accounts are configured, joined with " · ".
std::optional<std::string> notification_context(std::span<const std::string> parts);

// A notification of this application with the given icon and the category "email.arrived".
ports::DesktopNotification build_notification(std::string icon);

// The notification of one new message, with the actions "default" and "mark-read".
ports::DesktopNotification message_notification(
    const NewMailEntry& entry, const std::optional<std::string>& context, std::string icon);

// The one notification for four or more new messages: the first three listed, action "default".
ports::DesktopNotification summary_notification(
    std::span<const NewMailEntry> entries, const std::optional<std::string>& context, std::string icon);

} // namespace qm::notify
