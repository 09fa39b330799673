/*
 * Turns drafts into complete mail messages and checks the resulting bytes by reading them back
 * with two independent parsers, Python's and GMime's. A typical test fills a draft, passes it
 * through the throwing compose helper, applies the common wire rules to the Python view, and then
 * compares headers, parts and text with what went in. Recipients are checked separately on the
 * envelope, since Bcc addresses appear there and not in the message. The tests share only
 * constants and helper functions, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "compose/compose.hpp"
#include "compose/parser_views.hpp"

using qm::attachments::Attachment;
using qm::compose::compose_message;
using qm::compose::ComposedMessage;
using qm::compose::Draft;

namespace {

// A fixed clock lets the Date header be compared exactly: the value lies 65109 seconds after
// midnight UTC on 16 December 2026, which is 18:05:09.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797444309));

qm::settings::AccountConfig account(std::string email = "me@example.com", std::string display_name = "Me Myself")
{
    qm::settings::AccountConfig a;
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    return a;
}

Draft draft(std::string to, std::string subject = "Hello", std::string body = "Hi there.\n")
{
    Draft d;
    d.account = "me@example.com";
    d.to = std::move(to);
    d.subject = std::move(subject);
    d.body = std::move(body);
    return d;
}

// A refusal becomes an exception carrying its text, so a test that expects success stops with the
// reason. Tests of refusals call compose_message directly instead.
ComposedMessage compose(const Draft& d, const std::vector<Attachment>& attachments = {}, qm::settings::AccountConfig a = account())
{
    auto composed = compose_message(a, d, attachments, kNow);
    if (!composed)
        throw std::runtime_error(composed.error().text());
    return std::move(*composed);
}

// Text as a reader compares it: line breaks as LF, and no final line break. A message always ends
// with one (the SMTP end of data needs it), so a body without one gains it on the wire.
std::string as_read(std::string text)
{
    // Only a CR directly before an LF is dropped, so a lone CR still counts as a difference.
    // "a\r\nb\r\n" becomes "a\nb", and "x\n\n" loses just one break and becomes "x\n".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The wire rules every composed message keeps, as Python reads the bytes.
void expect_clean_wire(const nlohmann::json& view)
{
    // 998 is the mail standard's limit for a line without its CRLF. With no byte above 127 allowed
    // either, non-ASCII text and overlong lines can pass only in encoded form.
    EXPECT_EQ(view["defects"], nlohmann::json::array());
    EXPECT_LE(view["longest_line"].get<int>(), 998);
    EXPECT_EQ(view["bare_cr"], 0);
    EXPECT_EQ(view["bare_lf"], 0);
    EXPECT_EQ(view["eight_bit"], 0);
}

} // namespace

TEST(ComposedBytes, HeadersInOrderAndTheEnvelope)
{
    Draft d = draft("Ann <ann@example.com>, bob@example.org");
    d.cc = "Cy <cy@example.net>";
    // ann is in both To and Bcc, and the envelope is expected to list her twice: recipients are
    // joined in the order To, Cc, Bcc without removing duplicates. Commas and semicolons both
    // separate addresses.
    d.bcc = "ann@example.com; hidden@example.com";
    d.in_reply_to = "parent@example.com";
    d.references = {"root@example.com", "parent@example.com"};
    auto composed = compose(d);

    EXPECT_EQ(composed.envelope.from, "me@example.com");
    EXPECT_EQ(composed.envelope.to,
        (std::vector<std::string> {"ann@example.com", "bob@example.org", "cy@example.net", "ann@example.com", "hidden@example.com"}));

    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    // Part 0 is the message itself. When there are attachments it is the multipart container,
    // followed by the body and then the files.
    const auto& top = view["parts"][0];
    // Plain short ASCII lines are 7bit, which needs no Content-Transfer-Encoding header.
    EXPECT_EQ(qm::test::header_names(top),
        (std::vector<std::string> {"From", "Subject", "Date", "Message-ID", "To", "Cc", "In-Reply-To", "References", "MIME-Version",
            "Content-Type"}));
    EXPECT_EQ(qm::test::header_value(top, "From"), "Me Myself <me@example.com>");
    EXPECT_EQ(qm::test::header_value(top, "To"), "Ann <ann@example.com>, bob@example.org");
    EXPECT_EQ(qm::test::header_value(top, "Cc"), "Cy <cy@example.net>");
    EXPECT_EQ(qm::test::header_value(top, "Date"), "Wed, 16 Dec 2026 18:05:09 +0000");
    EXPECT_EQ(qm::test::header_value(top, "In-Reply-To"), "<parent@example.com>");
    EXPECT_EQ(qm::test::header_value(top, "References"), "<root@example.com> <parent@example.com>");
    EXPECT_EQ(qm::test::header_value(top, "MIME-Version"), "1.0");
    EXPECT_NE(composed.bytes.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << composed.bytes;
    // The search covers all the bytes, so a Bcc address would be found in any header or in the
    // body.
    EXPECT_EQ(composed.bytes.find("hidden@"), std::string::npos);
    EXPECT_EQ(top["text"], "Hi there.\r\n");

    auto gmime = qm::test::gmime_view(composed.bytes);
    EXPECT_EQ(gmime.top_headers,
        (std::vector<std::string> {"From", "Subject", "Date", "Message-ID", "To", "Cc", "In-Reply-To", "References", "MIME-Version"}));
}

TEST(ComposedBytes, OnlyBccBlankSubjectAndBlankName)
{
    // Blank values are treated differently. The subject is trimmed to nothing but keeps its
    // header, empty recipient fields get no header at all, and a name made only of blanks,
    // including the wide U+3000, leaves the bare address in From.
    Draft only_bcc = draft("", " \t ");
    only_bcc.bcc = "x@example.com, x@example.com";
    auto composed = compose(only_bcc, {}, account("me@example.com", "  \u3000 "));
    EXPECT_EQ(composed.envelope.to, (std::vector<std::string> {"x@example.com", "x@example.com"}));

    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    const auto& top = view["parts"][0];
    for (const char* absent : {"To", "Cc", "Bcc"})
        for (const auto& name : qm::test::header_names(top))
            EXPECT_NE(name, absent);
    EXPECT_EQ(qm::test::header_names(top)[1], "Subject");
    EXPECT_EQ(qm::test::header_value(top, "Subject"), "");
    EXPECT_EQ(qm::test::header_value(top, "From"), "me@example.com");
}

TEST(ComposedBytes, NonAsciiTextRoundTrips)
{
    Draft d = draft("Jürgen Groß <jg@example.de>", "  Grüße aus Köln — 日本語の件名  ");
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end. These 7 bytes are the "JVBERgD//g==" expected below.
    std::vector<Attachment> files {{"Übersicht für März.pdf", "application/pdf", std::string("%PDF\0\xff\xfe", 7)},
        {std::string(120, 'n') + "é.txt", "text/plain", "plain file\n"}};
    auto composed = compose(d, files, account("me@example.com", " Zoë Ångström "));

    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    const auto& parts = view["parts"];
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(qm::test::header_value(parts[0], "Subject"), "Grüße aus Köln — 日本語の件名");
    EXPECT_EQ(qm::test::header_value(parts[0], "From"), "Zoë Ångström <me@example.com>");
    EXPECT_EQ(qm::test::header_value(parts[0], "To"), "Jürgen Groß <jg@example.de>");
    EXPECT_EQ(parts[0]["content_type"], "multipart/mixed");
    EXPECT_EQ(parts[1]["content_type"], "text/plain");
    EXPECT_EQ(parts[2]["filename"], "Übersicht für März.pdf");
    EXPECT_EQ(parts[2]["content_type"], "application/pdf");
    EXPECT_EQ(parts[2]["data_base64"], "JVBERgD//g==");
    EXPECT_EQ(parts[3]["filename"], std::string(120, 'n') + "é.txt");
    // Base64 is expected even for short ASCII text: it preserves the file's lone LF, which as
    // plain text would have to travel as CRLF. The GMime check below compares the data byte for
    // byte.
    EXPECT_EQ(qm::test::header_value(parts[3], "Content-Transfer-Encoding"), "base64");

    auto gmime = qm::test::gmime_view(composed.bytes);
    EXPECT_EQ(gmime.subject, "Grüße aus Köln — 日本語の件名");
    EXPECT_EQ(gmime.from, "Zoë Ångström <me@example.com>");
    ASSERT_EQ(gmime.leaves.size(), 3u);
    EXPECT_EQ(gmime.leaves[1], std::make_pair(std::string("Übersicht für März.pdf"), files[0].data));
    EXPECT_EQ(gmime.leaves[2], std::make_pair(files[1].name, files[1].data));
}

TEST(ComposedBytes, LineBreaksInValuesAddNoHeader)
{
    // Every value here carries a line break that would start a new header if copied as it stands.
    // The subject keeps it, hidden by encoding, while names and file names get one underscore for
    // each CR and LF, so "Me\r\nX" turns into "Me__X".
    Draft d = draft("\"Eve\r\nBcc: victim@example.com\" <eve@example.com>", "Hi\r\nX-Injected: subject");
    d.in_reply_to = "a@b>\r\nX-Injected: in-reply-to\r\n<c@d";
    d.references = {"ok@example.com", "x@y\r\nX-Injected: references", "two words@example.com", "<nested>@x", "last@example.com"};
    std::vector<Attachment> files {
        {"a\r\nContent-Type: text/html\r\n\r\n<b>x", "application/octet-stream", "one"},
        // A forwarded part whose file name and type parameter were decoded from RFC 2231 forms.
        {"report\r\nX-Injected: name.txt", "text/plain; name=\"r\r\nX-Injected: param\"", "two"},
    };
    auto composed = compose(d, files, account("me@example.com", "Me\r\nX-Injected: from"));

    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    for (const auto& part : view["parts"])
        for (const auto& name : qm::test::header_names(part)) {
            EXPECT_NE(name, "X-Injected");
            EXPECT_NE(name, "Bcc");
        }
    const auto& parts = view["parts"];
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(qm::test::header_value(parts[0], "Subject"), "Hi\r\nX-Injected: subject"); // inside one encoded word
    EXPECT_EQ(qm::test::header_value(parts[0], "From"), "\"Me__X-Injected: from\" <me@example.com>");
    EXPECT_EQ(qm::test::header_value(parts[0], "In-Reply-To"), "");
    // Message ids are dropped rather than repaired: those with a line break, a blank or angle
    // brackets go, and the two good ones keep their order.
    EXPECT_EQ(qm::test::header_value(parts[0], "References"), "<ok@example.com> <last@example.com>");
    EXPECT_EQ(parts[2]["filename"], "a__Content-Type: text/html____<b>x");
    EXPECT_EQ(parts[2]["data_base64"], "b25l");
    EXPECT_EQ(parts[3]["filename"], "report__X-Injected: name.txt");
    EXPECT_EQ(parts[3]["content_type"], "text/plain");
    EXPECT_EQ(parts[3]["text"], "two");

    auto gmime = qm::test::gmime_view(composed.bytes);
    // In-Reply-To is missing from this list, so the empty value read above means an absent header,
    // not an empty one.
    EXPECT_EQ(gmime.top_headers,
        (std::vector<std::string> {"From", "Subject", "Date", "Message-ID", "To", "References", "MIME-Version"}));
    ASSERT_EQ(gmime.leaves.size(), 3u);
    EXPECT_EQ(gmime.leaves[1].first, "a__Content-Type: text/html____<b>x");
}

TEST(ComposedBytes, BodiesComeBackAsWrittenIn7Bit)
{
    const std::string long_line(2000, 'x');
    // These bodies tempt a composer or mail server to alter them: lines over the limit, leading
    // dots, lines starting with "From ", trailing blanks. The lone CR must be encoded, because the
    // wire rules forbid a bare one while as_read still expects it back.
    const std::string cases[] = {
        "plain ASCII\nsecond line\n",
        "Grüße, café, 日本語\n",
        long_line,
        "a " + long_line + " é\nshort\n",
        "lone\rcarriage return",
        "lone\nline feed",
        "CRLF\r\nkept\r\n",
        ".\n..\n.x\n",
        "",
        "trailing blanks   \n\ttab\n",
        "From the start\nFrom here\n",
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        auto composed = compose(draft("a@example.com", "s", body));
        auto view = qm::test::python_view(composed.bytes);
        expect_clean_wire(view);
        EXPECT_EQ(as_read(view["parts"][0]["text"]), as_read(body)) << body.substr(0, 60);
        auto gmime = qm::test::gmime_view(composed.bytes);
        ASSERT_EQ(gmime.leaves.size(), 1u);
        EXPECT_EQ(as_read(gmime.leaves[0].second), as_read(body)) << body.substr(0, 60);
        EXPECT_NE(composed.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
}

TEST(ComposedBytes, AttachmentTypes)
{
    // A type that does not parse falls back to application/octet-stream as a whole. That includes
    // e.bin, whose type is well formed and only its parameter broken.
    std::vector<Attachment> files {
        {"a.bin", "not a type", "1"},
        {"b.bin", "", "2"},
        {"c.bin", "image/", "3"},
        {"d.txt", "Text/Plain; Charset=\"iso-8859-1\"; format=flowed", "4"},
        {"e.bin", "application/x-thing; broken=", "5"},
        {"f.bin", "image/png", "6"},
    };
    auto composed = compose(draft("a@example.com"), files);
    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    const auto& parts = view["parts"];
    ASSERT_EQ(parts.size(), 8u);
    const char* expected[] = {"application/octet-stream", "application/octet-stream", "application/octet-stream", "text/plain",
        "application/octet-stream", "image/png"};
    // The container and the body come first, so file i is part i + 2 and six files make 8 parts.
    // The d.txt checked after the loop is file 3, hence part 5.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(parts[i + 2]["content_type"], expected[i]) << files[i].mime;
        EXPECT_EQ(parts[i + 2]["filename"], files[i].name);
        EXPECT_EQ(qm::test::header_value(parts[i + 2], "Content-Disposition").substr(0, 10), "attachment");
    }
    // The type and parameter names come out in lower case, the charset value is unchanged, and the
    // file name is added as a further parameter.
    EXPECT_EQ(qm::test::header_value(parts[5], "Content-Type"), "text/plain; charset=\"iso-8859-1\"; format=\"flowed\"; name=\"d.txt\"");
}

TEST(ComposedBytes, MessageIdsAreFreshEveryTime)
{
    std::regex shape("<[A-Za-z0-9]{36}@[^<>@\\s]+>");
    std::set<std::string> ids;
    // Each round composes the same draft at the same fixed time, so neither the content nor the
    // clock can be what makes the ids differ.
    for (int i = 0; i < 20; ++i) {
        auto view = qm::test::python_view(compose(draft("a@example.com")).bytes);
        std::string id = qm::test::header_value(view["parts"][0], "Message-ID");
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(qm::compose::message_id_host("mail.example.com"), "mail.example.com");
    // A host that could break the id's syntax, through a blank, a ">" or a line break, is replaced
    // as a whole, and so is an empty one.
    EXPECT_EQ(qm::compose::message_id_host("my host"), "localhost");
    EXPECT_EQ(qm::compose::message_id_host(""), "localhost");
    EXPECT_EQ(qm::compose::message_id_host("host>\r\nX: y"), "localhost");
}

TEST(ComposedBytes, RefusalsInCheckingOrder)
{
    struct Case {
        std::string email;
        std::string to, cc, bcc;
        std::string message;
    };
    // Several rows hold more than one fault to pin down which is reported: the sender's address
    // first, then the first bad recipient in the order To, Cc, Bcc. Fields holding only separators
    // count as empty. The sender's address is not trimmed, so one leading space is enough to
    // refuse it.
    const Case cases[] = {
        {"not an address", "bad", "", "", "Your own address is invalid: not an address"},
        {" me@example.com", "a@example.com", "", "", "Your own address is invalid:  me@example.com"},
        {"me@example.com", "", "", "", "Add at least one recipient."},
        {"me@example.com", " ,; ", ";", " , ", "Add at least one recipient."},
        {"me@example.com", "ok@example.com", "bad cc", "bad bcc", "Invalid address: bad cc"},
        {"me@example.com", "bad to", "bad cc", "", "Invalid address: bad to"},
        {"me@example.com", "", "", "Bo <bo@example.com", "Invalid address: Bo <bo@example.com"},
    };
    for (const auto& c : cases) {
        Draft d = draft(c.to);
        d.cc = c.cc;
        d.bcc = c.bcc;
        auto composed = compose_message(account(c.email), d, {}, kNow);
        ASSERT_FALSE(composed) << c.message;
        EXPECT_EQ(composed.error(), qm::AppError::other(c.message));
    }
    EXPECT_EQ(qm::compose::message_build_error({"broken"}), qm::AppError::other("Could not build message: broken"));
    EXPECT_EQ(qm::compose::format_reference_ids({"a@b", "c@d"}), (std::vector<std::string> {"<a@b>", "<c@d>"}));
}

TEST(ComposedBytes, LongValuesKeepLinesShort)
{
    // Neither the name nor the subject has a blank where a header line could be folded, so they
    // have to be split in another way.
    Draft d = draft(std::string(300, 'N') + " <to@example.com>", std::string(2000, 's'));
    // "@example.com" is 12 octets, so this id has 983. Angle brackets make it 985, and after
    // "References: " the line is 997, within 998. The next id has 984: with brackets and
    // "In-Reply-To: " that is 13 + 986 = 999, so the header is left out.
    const std::string longest_id = std::string(983 - 12, 'i') + "@example.com";
    d.in_reply_to = std::string(984 - 12, 'r') + "@example.com"; // one octet too long for its line
    d.references = {std::string(1200, 'r') + "@example.com", longest_id, "short@example.com"};
    std::vector<Attachment> files {{std::string(600, 'f') + ".txt", "text/plain", "x"}, {std::string(300, 'e') + "é", "", "y"}};
    auto composed = compose(d, files, account("me@example.com", std::string(200, 'M') + " é"));
    auto view = qm::test::python_view(composed.bytes);
    std::size_t longest = 0, start = 0;
    // Measures the lines again without their CRLF, so that the Python view's own figure is checked
    // too and not just trusted.
    for (std::size_t end; (end = composed.bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        if (end - start > longest)
            longest = end - start;
    EXPECT_EQ(view["longest_line"], longest);
    expect_clean_wire(view);
    const auto& parts = view["parts"];
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(qm::test::header_value(parts[0], "Subject"), std::string(2000, 's'));
    EXPECT_EQ(qm::test::header_value(parts[0], "In-Reply-To"), "");
    std::string references = qm::test::header_value(parts[0], "References");
    std::replace(references.begin(), references.end(), '\t', ' '); // folded lines keep their tab
    EXPECT_EQ(references, "<" + longest_id + "> <short@example.com>");
    EXPECT_EQ(parts[2]["filename"], files[0].name);
    EXPECT_EQ(parts[3]["filename"], files[1].name);
}

TEST(ComposedBytes, QuotedLocalPartsLiteralsAndQuotesInNames)
{
    // Quotes and brackets decide where an address ends: the comma in "Doe, Jane" does not split
    // the list. The envelope drops display names but keeps the quotes around "john doe", which
    // belong to the address.
    Draft d = draft("\"john doe\"@example.com, Ops <ops@[192.0.2.7]>, \"Doe, Jane\" <jd@example.com>");
    auto composed = compose(d, {}, account("me@example.com", "Zoë \"Q\" Bär"));
    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    EXPECT_EQ(qm::test::header_value(view["parts"][0], "To"), "\"john doe\"@example.com, Ops <ops@[192.0.2.7]>, \"Doe, Jane\" <jd@example.com>");
    EXPECT_EQ(qm::test::header_value(view["parts"][0], "From"), "\"Zoë \\\"Q\\\" Bär\" <me@example.com>");
    EXPECT_EQ(qm::test::gmime_view(composed.bytes).from, "Zoë \"Q\" Bär <me@example.com>");
    EXPECT_EQ(composed.envelope.to, (std::vector<std::string> {"\"john doe\"@example.com", "ops@[192.0.2.7]", "jd@example.com"}));
}

// Whatever a reader would take for an encoded word comes back as typed, like any other text.
TEST(ComposedBytes, SubjectsAndNamesComeBackAsTyped)
{
    const std::string texts[] = {
        "Why does =?UTF-8?B?SGFsbG8=?= show up",
        "=?UTF-8?Q?Mallory?= Smith",
        "inside=?UTF-8?Q?a?=word",
        "Grüße =?UTF-8?Q?x?= (y)",
        "Say \"=?UTF-8?Q?x?=\" twice",
        "Lunch on Friday",
        "Doe, Jane (ops)",
        "Zoë Ångström — 日本語",
        "=? and ?= alone",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The text goes between quotes without escaping, so the one that has quotes of its own
        // must survive an irregular input and still come back whole.
        Draft d = draft("\"" + text + "\" <to@example.com>", text);
        d.cc = "\"" + text + "\" <cc@example.com>";
        auto composed = compose(d, {}, account("me@example.com", text));
        auto view = qm::test::python_view(composed.bytes);
        expect_clean_wire(view);
        const auto& top = view["parts"][0];
        EXPECT_EQ(qm::test::header_value(top, "Subject"), text);
        // A one-element array also proves that the comma in "Doe, Jane (ops)" did not make two
        // recipients.
        for (const char* header : {"From", "To", "Cc"})
            EXPECT_EQ(top["names"][header], nlohmann::json::array({text})) << header;
        EXPECT_EQ(qm::test::gmime_view(composed.bytes).subject, text);
    }
}

// Longer than one encoded word. Python's address parser puts a space between adjacent encoded
// words of a display name (RFC 2047 §6.2 drops it), so the name is read back by GMime.
TEST(ComposedBytes, LongTextThatLooksEncodedSpansSeveralWords)
{
    // Each round adds 26 UTF-8 bytes, 783 in all with "end", while one encoded word may have at
    // most 75 characters. Every word must decode by itself, so a split may not fall inside the two
    // bytes of "Ü" or "ä".
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "=?UTF-8?Q?x?= Überlänge ";
    text += "end";
    auto composed = compose(draft("to@example.com", text), {}, account("me@example.com", text));
    auto view = qm::test::python_view(composed.bytes);
    expect_clean_wire(view);
    EXPECT_EQ(qm::test::header_value(view["parts"][0], "Subject"), text);
    auto gmime = qm::test::gmime_view(composed.bytes);
    EXPECT_EQ(gmime.subject, text);
    EXPECT_EQ(gmime.from, text + " <me@example.com>");
}
