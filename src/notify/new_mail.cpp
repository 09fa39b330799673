/*
 * Turns rows of the message cache into the contents of desktop notifications. The rows that
 * new_messages picks become entries through new_mail_entry, each with a preview that
 * message_preview may have drawn from the raw message; message_notification then lays out one
 * entry, or summary_notification several, both starting from build_notification. Entries hold text
 * unescaped, and it goes through escape_markup just as it enters a body. The functions share no
 * state and show nothing themselves.
 */
#include "notify/new_mail.hpp"


#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.hpp"
#include "message/body_lists.hpp"
#include "message/parsed_message.hpp"

namespace qm::notify {

namespace {

constexpr std::string_view kContextSeparator = " \u00b7 ";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Looks at the first part alone: when that one yields no text, later parts are not tried.
std::optional<std::string> first_text(const std::vector<message::BodyPart>& parts)
{
    if (parts.empty())
        return std::nullopt;
    return message::plain_text(parts.front());
}

} // namespace

std::vector<db::MessageSummary> new_messages(
    const std::optional<db::UidRange>& before, std::span<const db::MessageSummary> summaries)
{
    std::vector<db::MessageSummary> found;
    // With no earlier range there is no UID to compare against, so the first filling of a folder
    // announces nothing.
    if (!before)
        return found;
    // With a highest UID of 40, an unread 41 is taken, while 40 and an already read 41 are not.
    for (const auto& summary : summaries)
        if (summary.uid > before->highest && summary.unread)
            found.push_back(summary);
    return found;
}

// A single pass, so the "&" of an inserted entity is not escaped again: "a<&b" gives
// "a&lt;&amp;b". Escaping a text twice would show the entities themselves.
std::string escape_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> preview_text(std::string_view text)
{
    // White space first, so a long blank run cannot use up the length.
    const std::string valid = repair_utf8(text);
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int32_t>(valid.size());
    std::string collapsed;
    // A space is owed until the next visible character, so "  a \n b " becomes "a b": the leading
    // run finds nothing collected yet, and the trailing one is never written.
    bool pending_space = false;
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c;
        U8_NEXT(s, at, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !collapsed.empty())
            collapsed += ' ';
        pending_space = false;
        collapsed.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
    if (collapsed.empty())
        return std::nullopt;
    if (collapsed.size() <= kPreviewMaxBytes)
        return collapsed;
    // The cut leaves three bytes for the dots. If a three-byte character fills bytes 136 to 138,
    // byte 137 is a continuation byte, so the cut steps back to 136 and the whole character is
    // dropped.
    std::size_t cut = kPreviewCutBytes;
    while (cut > 0 && is_continuation_byte(collapsed[cut]))
        --cut;
    collapsed.resize(cut);
    collapsed += "...";
    return collapsed;
}

std::optional<std::string> message_preview(std::string_view raw)
{
    auto parsed = message::parse_message(raw);
    if (!parsed)
        return std::nullopt;
    const message::BodyLists lists = message::body_lists(*parsed);
    auto text = first_text(lists.text_body);
    // HTML is tried just when no text was obtained; a blank text still counts and ends as no
    // preview.
    if (!text)
        text = first_text(lists.html_body);
    if (!text)
        return std::nullopt;
    return preview_text(*text);
}

NewMailEntry new_mail_entry(const db::MessageSummary& summary, std::optional<std::string> preview)
{
    NewMailEntry entry;
    entry.account = summary.account;
    entry.folder = summary.folder;
    entry.uid = summary.uid;
    // An empty name or subject still counts as one.
    entry.sender = summary.from_name ? *summary.from_name
        : summary.from_address       ? *summary.from_address
                                     : "Unknown sender";
    entry.subject = summary.subject.value_or("(no subject)");
    entry.preview = std::move(preview);
    return entry;
}

std::optional<std::string> notification_context(std::span<const std::string> parts)
{
    if (parts.empty())
        return std::nullopt;
    // "Lists" and "Work" give "Lists · Work"; an empty part would still get its separator.
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            joined += kContextSeparator;
        joined += parts[i];
    }
    return joined;
}

ports::DesktopNotification build_notification(std::string icon)
{
    ports::DesktopNotification notification;
    notification.app_name = "Quillmere";
    notification.icon = std::move(icon);
    notification.hints.emplace_back("category", "email.arrived");
    return notification;
}

ports::DesktopNotification message_notification(
    const NewMailEntry& entry, const std::optional<std::string>& context, std::string icon)
{
    auto notification = build_notification(std::move(icon));
    // The summary line is plain text; only the body is markup.
    notification.summary = entry.sender;
    if (context)
        (notification.summary += kContextSeparator) += *context;
    notification.body = "<b>" + escape_markup(entry.subject) + "</b>";
    if (entry.preview)
        notification.body += "\n" + escape_markup(*entry.preview);
    notification.actions = {{"default", "Open"}, {"mark-read", "Mark as read"}};
    return notification;
}

ports::DesktopNotification summary_notification(
    std::span<const NewMailEntry> entries, const std::optional<std::string>& context, std::string icon)
{
    auto notification = build_notification(std::move(icon));
    const std::size_t count = entries.size();
    notification.summary = std::to_string(count) + " new messages";
    if (context)
        notification.summary += " in " + *context;
    std::string lines;
    for (std::size_t i = 0; i < count && i < 3; ++i) {
        if (i > 0)
            lines += "\n";
        lines += "<b>" + escape_markup(entries[i].sender) + "</b>: " + escape_markup(entries[i].subject);
    }
    // Five entries give three lines and "…and 2 more". The comparison keeps the unsigned
    // subtraction from wrapping for a shorter list.
    notification.body = lines + "\n\u2026and " + std::to_string(count > 3 ? count - 3 : 0) + " more";
    notification.actions = {{"default", "Open"}};
    return notification;
}

} // namespace qm::notify
