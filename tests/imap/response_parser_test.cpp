/*
 * Feeds single server responses to the full parser as text and compares the typed values that come
 * back, then checks the short path for flag replies against it. Separate tables hold lines that
 * must give a set value, lines that must fail with a parse error, and NAMESPACE answers that parse
 * but carry a note on why they were unreadable. The last test runs the short path first and, where
 * it accepts a line, takes the full parser's result as the reference. The tests share no state, so
 * a line can be added to one table alone.
 */
#include <gtest/gtest.h>

#include "imap/fetch_merge.hpp"
#include "imap/response.hpp"

namespace qm::imap {
namespace {

// A response without its final CRLF but with its literal bytes in place, and the value it must
// equal. The whole Response is compared, so a field that the parser fills by mistake fails the
// case too.
struct ParseCase {
    std::string wire;
    Response expected;
};

// Sets the sequence number alone; the tests then add just the fields their line carries. Fields
// left at their default are checked as well, since the parser must not have set them.
FetchData fetch(std::uint32_t seq) { return FetchData {.sequence = seq}; }

TEST(ResponseParser, Table)
{
    // 4000000000 is above 2147483647, so a UID read as a signed 32-bit number would fail here. The
    // header literal has 14 bytes, 10 of text and 4 for two CRLF pairs, and the parser must go on
    // right behind them to find the UID.
    FetchData items_any_order = fetch(12);
    items_any_order.uid = 4000000000u;
    items_any_order.flags = std::vector<std::string> {"\\Seen", "$Label"};
    items_any_order.size = 2048;
    items_any_order.header = "Subject: x\r\n\r\n";

    // RFC822.HEADER and RFC822 must fill the same two fields as BODY[HEADER] and BODY[].
    FetchData rfc822_forms = fetch(3);
    rfc822_forms.header = "H: 1\r\n";
    rfc822_forms.body = "whole";
    rfc822_forms.uid = 9;

    // Just the UID and the complete body may come out of this line. The selected header fields
    // must not land in the header, nor BODY[1] or the partial BODY[]<0> in the body, yet the
    // parser has to step over their values to reach the UID at the end.
    FetchData skipped = fetch(5);
    skipped.uid = 8;
    skipped.body = "B";

    // The ten fields stand in wire order. A NIL address list becomes an empty list, while an
    // address whose four parts are NIL stays in its list as an entry with nothing set. The subject
    // literal counts 11 bytes: 5, then CRLF, then 4.
    FetchData envelope_fetch = fetch(1);
    envelope_fetch.uid = 77;
    envelope_fetch.envelope = Envelope {
        .date = "Tue, 1 Jul 2003 10:52:37 +0200",
        .subject = "multi\r\nline",
        .from = {Address {"Ann", std::nullopt, "ann", "example.org"}},
        .sender = {},
        .reply_to = {},
        .to = {Address {std::nullopt, std::nullopt, "team", std::nullopt},
            Address {std::nullopt, std::nullopt, "bob", "b.test"},
            Address {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        .cc = {},
        .bcc = {},
        .in_reply_to = std::nullopt,
        .message_id = "<id@x>",
    };

    // In a quoted string a backslash only escapes the next character: \r is an "r".
    FetchData quoted_forms = fetch(3);
    quoted_forms.header = "H: 1rn";
    // On the wire this is a bare atom, which must give the same value as a quoted string.
    quoted_forms.body = "whole";
    quoted_forms.uid = 9;

    // The item comes twice, first as NIL and then as a string; the string must be what remains.
    FetchData nil_header = fetch(2);
    nil_header.header = "real";

    // Letter case depends on the kind of word: the name of a response code is raised, so
    // [unavailable] gives UNAVAILABLE, while the capability move stays as sent. RECENT and FLAGS
    // data keep their name alone, without the number or the list.
    std::vector<ParseCase> cases = {
        {"* OK [CAPABILITY IMAP4rev1 IDLE] ready", StatusResponse {std::nullopt, Status::Ok, ResponseCode {"CAPABILITY", "IMAP4rev1 IDLE"}, "ready"}},
        {"* PREAUTH hi", StatusResponse {std::nullopt, Status::Preauth, std::nullopt, "hi"}},
        {"* BYE going", StatusResponse {std::nullopt, Status::Bye, std::nullopt, "going"}},
        {"A7 no [unavailable] try later", StatusResponse {"A7", Status::No, ResponseCode {"UNAVAILABLE", ""}, "try later"}},
        {"A2 OK", StatusResponse {"A2", Status::Ok, std::nullopt, ""}},
        {"* OK [UIDVALIDITY 3857529045] UIDs valid", StatusResponse {std::nullopt, Status::Ok, ResponseCode {"UIDVALIDITY", "3857529045"}, "UIDs valid"}},
        {"+ ", Continuation {""}},
        {"+ eyJzdGF0dXMiOiI0MDEifQ==", Continuation {"eyJzdGF0dXMiOiI0MDEifQ=="}},
        {"* CAPABILITY IMAP4rev1 UIDPLUS move AUTH=XOAUTH2", CapabilityData {{"IMAP4rev1", "UIDPLUS", "move", "AUTH=XOAUTH2"}}},
        {"* 172 EXISTS", ExistsData {172}},
        {"* 4 EXPUNGE", ExpungeData {4}},
        {"* 3 RECENT", OtherData {"RECENT"}},
        {"* FLAGS (\\Answered \\Seen)", OtherData {"FLAGS"}},
        {R"(* LIST (\HasNoChildren \Sent) "/" "Sent")", ListData {{"\\HasNoChildren", "\\Sent"}, "/", "Sent"}},
        {R"(* LIST () NIL INBOX)", ListData {{}, std::nullopt, "INBOX"}},
        {R"(* LIST (\Noselect) "." "a \"q\" \\ b")", ListData {{"\\Noselect"}, ".", R"(a "q" \ b)"}},
        {"* LIST () \"/\" {10}\r\nEntw&APw-r", ListData {{}, "/", "Entw&APw-r"}},
        {"* LIST () \"/\" [Gmail]/Sent", ListData {{}, "/", "[Gmail]/Sent"}},
        {R"(* NAMESPACE (("INBOX." ".")) NIL NIL)", NamespaceData {{{"INBOX.", "."}}, {}, {}}},
        {R"(* namespace (("" "/")("#mh/" NIL)) (("~" "/")) (("#shared/" "/" "X-PARAM" ("a" "b"))))",
            NamespaceData {{{"", "/"}, {"#mh/", std::nullopt}}, {{"~", "/"}}, {{"#shared/", "/"}}}},
        {"* NAMESPACE NIL NIL (({6}\r\nShared \".\"))", NamespaceData {{}, {}, {{"Shared", "."}}}},
        {"* NAMESPACE () NIL NIL", NamespaceData {}},
        {"* 12 FETCH (FLAGS (\\Seen $Label) RFC822.SIZE 2048 BODY[HEADER] {14}\r\nSubject: x\r\n\r\n UID 4000000000)", items_any_order},
        {"* 3 FETCH (RFC822.HEADER \"H: 1\\r\\n\" RFC822 whole UID 9)", quoted_forms},
        {"* 3 FETCH (RFC822.HEADER {6}\r\nH: 1\r\n RFC822 \"whole\" UID 9)", rfc822_forms},
        {"* 5 FETCH (INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3 1) "
         "BODY[HEADER.FIELDS (SUBJECT)] {3}\r\nx\r\n MODSEQ (12) BODY[1] NIL X-GM-LABELS (\\Inbox \"a b\") BODY[]<0> \"partial\" BODY[] \"B\" UID 8)", skipped},
        {"* 2 FETCH (BODY[HEADER] NIL BODY[HEADER] \"real\")", nil_header},
        {"* 1 FETCH (UID 77 ENVELOPE (\"Tue, 1 Jul 2003 10:52:37 +0200\" {11}\r\nmulti\r\nline ((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL "
         "((NIL NIL \"team\" NIL)(NIL NIL \"bob\" \"b.test\")(NIL NIL NIL NIL)) NIL NIL NIL \"<id@x>\"))", envelope_fetch},
    };

    for (const auto& c : cases) {
        auto parsed = parse_response(c.wire);
        // Stops the test, because the next line reads the parsed value; a wrong value below is
        // reported and the loop goes on.
        ASSERT_TRUE(parsed) << c.wire << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.wire << "\n got " << *parsed << "\nwant " << c.expected;
    }
}

TEST(ResponseParser, MalformedResponsesAreParseErrors)
{
    // Each line breaks in its own way: 99999999999 is above the 32-bit limit of 4294967295, the
    // literal promises 10 bytes where 6 are left, and the envelope has 2 of its 10 fields.
    for (std::string wire : {
             "",
             "A1 MAYBE fine",
             "* 99999999999 EXISTS",
             "* 1 FETCH (UID 12",
             "* 1 FETCH (UID x)",
             "* 1 FETCH (BODY[] {10}\r\nshort)",
             "* 1 FETCH (ENVELOPE (NIL NIL))",
             "* LIST (\\X) \"/\"",
             "* 1 FETCH (FLAGS \"unterminated)",
         }) {
        auto parsed = parse_response(wire);
        ASSERT_FALSE(parsed) << wire << " parsed as " << *parsed;
        EXPECT_EQ(parsed.error().kind, ClientError::Kind::Parse);
    }
}

TEST(ResponseParser, AnUnreadableNamespaceAnswerNamesNoNamespaces)
{
    // Each is one whole response; it reads as no namespaces, keeping where the reading stopped.
    for (std::string wire : {
             "* NAMESPACE ((\"INBOX.\" \".\")) NIL",
             "* NAMESPACE ((INBOX. \".\")) NIL NIL",
             "* NAMESPACE ((\"INBOX.\" \".\" NIL NIL",
             "* NAMESPACE",
             "* NAMESPACE (({3}\r\nab",
         }) {
        // Parsing must succeed even for the literal that announces 3 bytes and has 2, whereas a
        // FETCH with a short literal is an error in the test above.
        auto parsed = parse_response(wire);
        ASSERT_TRUE(parsed) << wire << ": " << parsed.error();
        auto* data = std::get_if<NamespaceData>(&*parsed);
        ASSERT_NE(data, nullptr) << wire << " parsed as " << *parsed;
        EXPECT_TRUE(data->personal.empty() && data->other.empty() && data->shared.empty()) << wire;
        ASSERT_TRUE(data->unreadable) << wire;
        EXPECT_NE(data->unreadable->find(" at offset "), std::string::npos) << wire << ": " << *data->unreadable;
    }
}

TEST(ResponseParser, AttributesAndFlagsIgnoreCase)
{
    ListData list {{"\\NOSELECT", "\\trash"}, "/", "x"};
    EXPECT_TRUE(list.has_attribute("\\Noselect"));
    EXPECT_TRUE(list.has_attribute("\\Trash"));
    EXPECT_FALSE(list.has_attribute("\\Sent"));
    FetchData data;
    data.flags = std::vector<std::string> {"\\SEEN"};
    EXPECT_TRUE(data.has_flag("\\Seen"));
}

// The short path for flag refreshes takes the plain reply lines and leaves every other line to the
// full parser; what it takes, it reads exactly as the full parser would.
TEST(QuickFlagReply, AgreesWithTheFullParserOrDeclines)
{
    struct Case {
        std::string wire;
        // False means that the short path must decline, not that the line is malformed: the one
        // with MODSEQ is a proper reply for the full parser.
        bool quick;
    };
    for (const auto& [wire, quick] : std::vector<Case> {
             {"* 1 FETCH (UID 7 FLAGS (\\Seen))", true},
             {"* 2 FETCH (FLAGS (\\Answered \\SEEN $Label) UID 4000000000)", true},
             {"* 3 FETCH (UID 9 FLAGS ())", true},
             {"* 4 FETCH (FLAGS (\\Seen\\Flagged) UID 1)", true}, // one atom, not \Seen
             {"* 5 FETCH (UID 1 UID 2 FLAGS (\\Seen) FLAGS ())", true}, // the last of each counts
             {"* 6 FETCH (FLAGS (\\Seen))", true},
             {"* 7 FETCH (UID 3)", true},
             {"* 8 FETCH ()", true},
             {"* 9 FETCH (UID 3 MODSEQ (12) FLAGS (\\Seen))", false},
             {"* 10 FETCH (uid 3 flags (\\Seen))", false},
             {"* 11 FETCH ( UID 3)", false},
             {"* 12 FETCH (UID 3  FLAGS (\\Seen))", false},
             {"* 13 FETCH (UID 3 FLAGS (\\Seen  \\Draft))", false},
             {"* 14 FETCH (UID 3x FLAGS ())", false},
             {"* 15 FETCH (UID 99999999999)", false},
             {"* 16 FETCH (UID 3) trailing", false},
             {"* 17 FETCH (UID 3 FLAGS (\\Seen [x]))", false},
             {"* 18 FETCH (UID 3 FLAGS (\\Seen)", false},
             {"* 19 FETCH (UID 3 BODY[HEADER] {2}\r\nab)", false},
             {"* 20 EXISTS", false},
             {"A1 OK FETCH done", false},
             {"*  21 FETCH (UID 3)", false},
         }) {
        auto reply = quick_flag_reply(wire);
        EXPECT_EQ(reply.has_value(), quick) << wire;
        // For a declined line the test ends here; what the full parser makes of it is not
        // compared.
        if (!reply)
            continue;
        auto parsed = parse_response(wire);
        ASSERT_TRUE(parsed) << wire;
        auto* data = std::get_if<FetchData>(&*parsed);
        ASSERT_NE(data, nullptr) << wire;
        // The full result is reduced to the short path's type before comparing. With UID 1 and
        // then UID 2 in one reply, both sides must report 2.
        EXPECT_EQ(*reply, flag_reply(*data)) << wire;
    }
}

} // namespace
} // namespace qm::imap
