/*
 * Checks the text of notifications without an app, a database or a bus. A message body is
 * shortened to a preview, a cached row and that preview make an entry, and one or more entries
 * make a notification whose body is escaped markup. Most cases sit in tables and name themselves
 * when they fail.
 */
#include <gtest/gtest.h>

#include "notify/new_mail.hpp"

using qm::db::MessageSummary;
using qm::notify::NewMailEntry;

namespace {

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// `preview` is nullopt when nothing visible is left of the body, which differs from an empty
// string.
struct PreviewCase {
    const char* name;
    std::string body;
    std::optional<std::string> preview;
};

} // namespace

// The limit counts bytes after white space is collapsed, and the three dots count towards it: 137
// + 3 = 140. A text of exactly 140 bytes is left whole. White space includes the no-break,
// ideographic and line separator characters.
TEST(Preview, WhiteSpaceCollapsedThenCutTo140Bytes)
{
    const std::string letters137 = repeat("a", 137);
    // "é" takes two bytes. After 136 letters it would cross byte 137, so it is dropped and the
    // result is 139 bytes long. After 135 it ends at 137 and stays, giving the full 140.
    const PreviewCase cases[] = {
        {"200 letters", repeat("a", 200), letters137 + "..."},
        {"exactly 140", repeat("b", 140), repeat("b", 140)},
        {"141", repeat("c", 141), repeat("c", 137) + "..."},
        {"only white space", " \n\t\r\n \u00a0\u3000 ", std::nullopt},
        {"empty", "", std::nullopt},
        {"long blank run first", repeat(" \n", 300) + "Hello", "Hello"},
        {"runs and ends", "\n  Hi,\r\n\r\n  see\u2028you\u00a0soon \t", "Hi, see you soon"},
        // The collapsed text is 140 bytes, though the raw one is far longer.
        {"collapses to fit", repeat("d", 70) + repeat(" ", 500) + repeat("e", 69), repeat("d", 70) + " " + repeat("e", 69)},
        // "é" would end at byte 138: the cut keeps whole characters only.
        {"no split character", repeat("f", 136) + "\u00e9" + repeat("g", 10), repeat("f", 136) + "..."},
        {"character ends at 137", repeat("h", 135) + "\u00e9" + repeat("g", 10), repeat("h", 135) + "\u00e9..."},
    };
    for (const auto& c : cases) {
        auto preview = qm::notify::preview_text(c.body);
        EXPECT_EQ(preview, c.preview) << c.name;
        // Checks the limit against the constant for each case, apart from the expected text. A
        // nullopt has no size to check.
        if (preview) {
            EXPECT_LE(preview->size(), qm::notify::kPreviewMaxBytes) << c.name;
        }
    }
}

// Starts from the complete message, so the text part must be found and decoded first. HTML is
// used, with its tags removed, when there is no plain text; an attachment or a blank body gives no
// preview.
TEST(Preview, FromTheRawMessage)
{
    const struct {
        const char* name;
        std::string raw;
        std::optional<std::string> preview;
    } cases[] = {
        {"plain", "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n  there\r\n", "Hello there"},
        {"html only", "Subject: x\r\nContent-Type: text/html\r\n\r\n<p>Big <b>news</b></p>", "Big news"},
        {"alternative prefers text",
            "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nplain one\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html one</p>\r\n--b--\r\n",
            "plain one"},
        {"blank body", "Subject: x\r\nContent-Type: text/plain\r\n\r\n \r\n\r\n", std::nullopt},
        {"no text part", "Subject: x\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment\r\n\r\nxx", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::notify::message_preview(c.raw), c.preview) << c.name;
}

// Fallback texts replace values that are missing, not values that are empty.
TEST(NewMail, EntryFallbacksAndMarkup)
{
    // Sender name, address and subject stay unset here, so both fallbacks apply.
    MessageSummary bare {.account = "a@x.org", .folder = "INBOX", .uid = 5};
    auto entry = qm::notify::new_mail_entry(bare, std::nullopt);
    EXPECT_EQ(entry.sender, "Unknown sender");
    EXPECT_EQ(entry.subject, "(no subject)");

    MessageSummary address_only = bare;
    address_only.from_address = "al@x.org";
    address_only.subject = "";
    entry = qm::notify::new_mail_entry(address_only, std::nullopt);
    EXPECT_EQ(entry.sender, "al@x.org");
    EXPECT_EQ(entry.subject, ""); // an empty subject is still a subject

    // A name that is set wins over the address even when it is empty.
    address_only.from_name = "";
    EXPECT_EQ(qm::notify::new_mail_entry(address_only, std::nullopt).sender, "");

    // The input counts as plain text, so an existing "&amp;" is escaped once more. Quotes are left
    // alone.
    EXPECT_EQ(qm::notify::escape_markup("a<b>&amp;\"'"), "a&lt;b&gt;&amp;amp;\"'");

    const NewMailEntry marked {"a@x.org", "INBOX", 5, "A<B> & Co", "<x & y>", "1 < 2"};
    auto notification = qm::notify::message_notification(marked, std::nullopt, "/icon.png");
    EXPECT_EQ(notification.summary, "A<B> & Co"); // the summary line is plain text
    EXPECT_EQ(notification.body, "<b>&lt;x &amp; y&gt;</b>\n1 &lt; 2");
    EXPECT_EQ(notification.app_name, "Quillmere");
    EXPECT_EQ(notification.icon, "/icon.png");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(notification.hints, (Pairs {{"category", "email.arrived"}}));
    EXPECT_EQ(notification.actions, (Pairs {{"default", "Open"}, {"mark-read", "Mark as read"}}));

    // Five entries give three lines and 5 - 3 = 2 more. The context follows the count after "in",
    // and the empty preview-free lines hold just sender and subject.
    auto summary = qm::notify::summary_notification(
        std::vector<NewMailEntry>(5, marked), std::string("Receipts \u00b7 a@x.org"), "");
    EXPECT_EQ(summary.summary, "5 new messages in Receipts \u00b7 a@x.org");
    EXPECT_EQ(summary.body,
        "<b>A&lt;B&gt; &amp; Co</b>: &lt;x &amp; y&gt;\n<b>A&lt;B&gt; &amp; Co</b>: &lt;x &amp; y&gt;\n"
        "<b>A&lt;B&gt; &amp; Co</b>: &lt;x &amp; y&gt;\n\u2026and 2 more");
    EXPECT_EQ(summary.actions, (Pairs {{"default", "Open"}}));
}

// No parts give nullopt rather than an empty string; a single part stands alone, and the separator
// appears only between two.
TEST(NewMail, Context)
{
    EXPECT_EQ(qm::notify::notification_context({}), std::nullopt);
    const std::vector<std::string> one {"Receipts"};
    EXPECT_EQ(qm::notify::notification_context(one), "Receipts");
    const std::vector<std::string> two {"Receipts", "a@x.org"};
    EXPECT_EQ(qm::notify::notification_context(two), "Receipts \u00b7 a@x.org");
}
