/*
 * Checks how one FETCH reply becomes a message summary, and how message IDs are brought into a
 * common form. Hand-built replies stand in for the server: each carries a raw header block plus
 * flags and a size, goes through the shared header parser, and is compared with a fully spelt-out
 * summary. Much of it concerns the difference between a field that is absent and one that is
 * present but empty.
 */
#include <gtest/gtest.h>

#include "imap/header_summary.hpp"
#include "imap/message_id.hpp"

namespace qm::imap {
namespace {

// Builds a reply with fixed sequence and UID. The default flags are an empty list, meaning the
// server reported no flags, which is not the same as nullopt, where it sent no flags item at all.
FetchData reply(std::optional<std::string> header, std::optional<std::vector<std::string>> flags = std::vector<std::string> {},
    std::optional<std::uint32_t> size = 100)
{
    FetchData data;
    data.sequence = 1;
    data.uid = 7;
    data.flags = std::move(flags);
    data.size = size;
    data.header = std::move(header);
    return data;
}

// The name is printed when a case fails, so it says which rule the header exercises.
struct HeaderCase {
    std::string name;
    std::string header;
    MessageSummary expected; // account, folder, uid and unread are filled in below
};

// Arguments go in the order From name, From address, To, Subject, date, Message-ID. Pass nullopt
// for an absent field; an empty string means that the field is there but empty.
MessageSummary fields(std::optional<std::string> from_name, std::optional<std::string> from_address,
    std::optional<std::string> to, std::optional<std::string> subject, std::optional<std::int64_t> date,
    std::optional<std::string> message_id)
{
    MessageSummary s;
    s.from_name = std::move(from_name);
    s.from_address = std::move(from_address);
    s.to_display = std::move(to);
    s.subject = std::move(subject);
    s.date = date;
    s.message_id = std::move(message_id);
    return s;
}

TEST(SummaryFromFetch, HeaderFields)
{
    std::vector<HeaderCase> cases = {
        {"plain", "From: Ann <ann@example.org>\r\nTo: Bob <bob@b.test>, carl@c.test\r\nSubject: Hi\r\n"
                  "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <id@x>\r\n\r\n",
            fields("Ann", "ann@example.org", "Bob, carl@c.test", "Hi", 1057049557, "id@x")},
        {"west of UTC", "Date: Tue, 1 Jul 2003 10:52:37 -0500\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1057049557 + 7 * 3600, std::nullopt)},
        {"+0000 and -0000 agree", "Date: Thu, 1 Jan 2015 00:00:00 -0000\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1420070400, std::nullopt)},
        {"+0000", "Date: Thu, 1 Jan 2015 00:00:00 +0000\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1420070400, std::nullopt)},
        {"before 1970", "Date: Sat, 20 Jul 1969 20:17:40 +0000\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, -14182940, std::nullopt)},
        {"unreadable date", "Date: sometime soon\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"last Subject wins", "Subject: first\r\nSubject: second\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, "second", std::nullopt, std::nullopt)},
        {"encoded words", "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\nFrom: =?ISO-8859-1?Q?J=F6rg?= <j@x.de>\r\n\r\n",
            fields("J\xc3\xb6rg", "j@x.de", std::nullopt, "Gr\xc3\xbc\xc3\x9f" "e", std::nullopt, std::nullopt)},
        {"From group: first address of the first non-empty group", "From: empty:;, team: Zed <z@t.test>, y@t.test;\r\n\r\n",
            fields("Zed", "z@t.test", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"To groups are walked member by member", "To: list: a@l.test, Bee <b@l.test>;, c@l.test\r\n\r\n",
            fields(std::nullopt, std::nullopt, "a@l.test, Bee, c@l.test", std::nullopt, std::nullopt, std::nullopt)},
        {"empty To group is the empty text", "To: undisclosed-recipients:;\r\n\r\n",
            fields(std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt)},
        {"Message-ID without brackets matches", "Message-ID: id@x\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "id@x")},
        {"Message-ID of brackets only is absent", "Message-ID:  <> \r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"last Message-ID wins", "Message-ID: <one@x>\r\nMessage-ID: <two@x>\r\n\r\n",
            fields(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "two@x")},
    };
    // One parser serves all cases in turn, so anything it carried over from one header to the next
    // would show up as a wrong field.
    HeaderParser parser;
    for (const auto& c : cases) {
        auto got = summary_from_fetch(parser, reply(c.header), "INBOX");
        ASSERT_TRUE(got) << c.name;
        // The table leaves out what is the same for every case. These values come from the folder
        // argument and from reply(), whose empty flag list makes the message unread.
        MessageSummary expected = c.expected;
        expected.folder = "INBOX";
        expected.uid = 7;
        expected.unread = true;
        // The comparison covers the whole summary, so the message prints the fields one by one,
        // with "-" for an absent one, to show which differs.
        EXPECT_EQ(got->summary, expected) << c.name << "\n from " << got->summary.from_name.value_or("-") << " / "
                                          << got->summary.from_address.value_or("-") << "\n to " << got->summary.to_display.value_or("-")
                                          << "\n subject " << got->summary.subject.value_or("-") << "\n date "
                                          << (got->summary.date ? std::to_string(*got->summary.date) : "-") << "\n id "
                                          << got->summary.message_id.value_or("-");
        EXPECT_EQ(got->size, 100u);
    }
}

TEST(SummaryFromFetch, ReplyItems)
{
    HeaderParser parser;
    FetchData no_uid = reply("Subject: x\r\n\r\n");
    // Without a UID the message could not be addressed later, so there is no summary at all, even
    // with a readable header.
    no_uid.uid.reset();
    EXPECT_FALSE(summary_from_fetch(parser, no_uid, "INBOX"));

    // No header block: UID, folder, read state and size only; To absent, not empty.
    auto bare = summary_from_fetch(parser, reply(std::nullopt, std::vector<std::string> {"\\Answered", "\\Seen"}, std::nullopt), "Work");
    ASSERT_TRUE(bare);
    MessageSummary expected;
    expected.folder = "Work";
    expected.uid = 7;
    // \Seen counts wherever it stands in the list, here after \Answered.
    expected.unread = false;
    EXPECT_EQ(bare->summary, expected);
    // A size the server did not send is reported as 0.
    EXPECT_EQ(bare->size, 0u);

    // With no flags item there is no sign that the message was read, so it counts as unread.
    EXPECT_TRUE(summary_from_fetch(parser, reply("X: y\r\n\r\n", std::nullopt), "INBOX")->summary.unread);
}

TEST(NormalizeMessageId, Forms)
{
    // The last three bytes are U+3000, the ideographic space, which is trimmed like ASCII blanks.
    // Doubled brackets are all removed.
    EXPECT_EQ(normalize_message_id(" \t<<abc@x>> \xe3\x80\x80"), "abc@x");
    // Only brackets at the ends are stripped; the one inside stays.
    EXPECT_EQ(normalize_message_id("a>b@x>"), "a>b@x");
    // Blanks are trimmed once more after the brackets are gone.
    EXPECT_EQ(normalize_message_id("< inner >"), "inner");
    for (std::string none : {"", "   ", "<<>>", "< >"})
        EXPECT_EQ(normalize_message_id(none), std::nullopt) << none;
    // The invalid byte becomes U+FFFD, the replacement character. The literals are split because
    // the b would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

} // namespace
} // namespace qm::imap
