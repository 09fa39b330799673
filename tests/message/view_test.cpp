/*
 * Feeds raw messages to the parser and checks what the reader gets to see: headers, the HTML or
 * text to show, the text to quote, and the attachments. Most tests go through view_json, which
 * builds the view and turns it into the JSON text for the page. Those about attachments parse the
 * message themselves and ask for the listed parts, then for the size and the bytes of each. The
 * raw text is handed in again with each part, so it must be the very text that was parsed.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <string>

#include "commands/message_reading.hpp"
#include "commands/invocation.hpp"
#include "message/parsed_message.hpp"
#include "message/view.hpp"

using namespace qm::message;

namespace {

// The view's JSON as the page gets it.
std::string view_json(std::string_view raw, std::uint32_t uid = 7)
{
    // A failure becomes a string as well, so a test can compare errors and views in the same way.
    auto view = prepare_message_view(uid, raw);
    if (!view)
        return "error: " + view.error().text();
    return qm::commands::to_json_text(qm::commands::message_view_json(std::move(*view)));
}

// One field of the view's JSON.
nlohmann::json field(std::string_view raw, const char* key)
{
    // at() throws when the key is missing, so a field left out of the JSON cannot pass for one
    // that is null.
    return nlohmann::json::parse(view_json(raw)).at(key);
}

TEST(MessageView, PlainTextMessageWithEveryHeader)
{
    // The To header mixes a group with a single address; the group name goes and its members are
    // listed like the rest. The message identifier has two pairs of brackets, with a space between
    // them.
    const std::string raw = "From: \"Doe, Jane\" <Jane.DOE@Example.ORG>\n"
                            "To: Team: a@x.org, \"B \\\"Bee\\\"\" <b@x.org>;, c@x.org\n"
                            "Cc: =?UTF-8?Q?J=C3=BCrgen?= <j@x.org>\n"
                            "Reply-To: \"\" <r@x.org>\n"
                            "Subject: =?UTF-8?B?SMOpbGxv?=\n"
                            "Date: Tue, 2 Jan 2024 10:00:00 -0500\n"
                            "Message-ID: < <id@x.org> >\n"
                            "References: <r1@x> <r2@x>\n"
                            "\n"
                            "Hello\n";
    // The comparison is by text, so the order of the keys counts too. from keeps the letter case
    // of the address while fromAddress is lowercased, and double quotes inside a name become
    // single ones. 10:00 at -0500 is 15:00 UTC, which is 1704207600.
    EXPECT_EQ(view_json(raw),
        R"({"uid":7,"subject":"Héllo","from":"\"Doe, Jane\" <Jane.DOE@Example.ORG>","fromAddress":"jane.doe@example.org",)"
        R"("to":["a@x.org","\"B 'Bee'\" <b@x.org>","c@x.org"],"cc":["Jürgen <j@x.org>"],"replyTo":["r@x.org"],)"
        R"("date":1704207600,"messageId":"id@x.org","references":["r1@x","r2@x"],"quoteText":"Hello\n","html":null,)"
        R"("text":"Hello\n","hasRemoteContent":false,"attachments":[]})");
}

TEST(MessageView, MissingHeadersAreNullOrEmpty)
{
    EXPECT_EQ(view_json("X-Other: 1\n\nbody"),
        R"({"uid":7,"subject":null,"from":null,"fromAddress":null,"to":[],"cc":[],"replyTo":[],"date":null,)"
        R"("messageId":null,"references":[],"quoteText":"body","html":null,"text":"body","hasRemoteContent":false,)"
        R"("attachments":[]})");
    // A group without members yields no address, so from is null rather than the name of the
    // group.
    EXPECT_EQ(field("From: Undisclosed:;\nDate: someday\n\nx", "from"), nullptr);
    EXPECT_EQ(field("From: Undisclosed:;\nDate: someday\n\nx", "date"), nullptr);
    EXPECT_EQ(view_json(""), "error: Could not parse message.");
}

TEST(MessageView, DatesInEveryZone)
{
    // The offset is taken off to get UTC, and a date without a zone is read as UTC. The two-digit
    // 99 means 1999: 23:59:59 EST on its last day is 04:59:59 UTC on 1 January 2000, or 946684800
    // + 17999 = 946702799. Dates before 1970 are negative.
    const struct {
        const char* date;
        std::int64_t seconds;
    } cases[] = {
        {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
        {"Tue, 2 Jan 2024 15:00:00 +0000", 1704207600},
        {"Tue, 2 Jan 2024 10:00:00 -0500", 1704207600},
        {"Tue, 2 Jan 2024 16:00:00 +0100", 1704207600},
        {"Tue, 2 Jan 2024 20:30:00 +0530", 1704207600},
        {"Sat, 20 Jul 1969 20:17:40 +0000", -14182940},
        {"Mon, 29 Feb 1904 12:00:00 -1200", -2077660800},
        {"1 Jan 1955 00:00 GMT (comment)", -473385600},
        {"Fri, 31 Dec 99 23:59:59 EST", 946702799},
        {"Tue, 2 Jan 2024 15:00:00", 1704207600},
    };
    for (const auto& c : cases)
        EXPECT_EQ(field("Date: " + std::string(c.date) + "\n\nx", "date"), c.seconds) << c.date;
    // A missing time, a day, month or hour that does not exist, and a zone with two digits give no
    // date at all instead of a guess.
    for (const char* bad : {"someday", "Tue, 2 Jan 2024", "32 Jan 2024 10:00 +0000", "2 Foo 2024 10:00 +0000", "2 Jan 2024 25:00 +0000",
             "2 Jan 2024 10:00 +05"})
        EXPECT_EQ(field("Date: " + std::string(bad) + "\n\nx", "date"), nullptr) << bad;
}

TEST(MessageView, RemoteUrlsPointAtTheCoresCopiesWhenTheHostServesThem)
{
    const std::string raw = "Content-Type: text/html\n\n<p style=\"background:url(https://x/b.png)\">"
                            "<img src=\"http://x/t.gif\"><img src=\"data:image/gif;base64,R0lG\"></p>\n";
    // The setting is not passed to the view, so it outlives this call. It is switched off again
    // before the checks, so that later tests see the addresses unrouted.
    route_remote_content_through_core(true);
    auto view = nlohmann::json::parse(view_json(raw));
    route_remote_content_through_core(false);
    // The whole address is percent-encoded, so its colon and slashes cannot be mistaken for part
    // of the new one. The data image loads nothing and stays as it is.
    EXPECT_EQ(view["html"], "<p style=\"background:url(&quot;quillmere-remote:https%3A%2F%2Fx%2Fb.png&quot;)\">"
                            "<img src=\"quillmere-remote:http%3A%2F%2Fx%2Ft.gif\"><img src=\"data:image/gif;base64,R0lG\"></p>\n");
    // Routing does not clear the mark: the page still has to know that the content comes from
    // outside.
    EXPECT_EQ(view["hasRemoteContent"], true);
}

TEST(MessageView, AlternativeShowsTheHtmlAndQuotesTheText)
{
    const std::string raw = "Content-Type: multipart/alternative; boundary=b\n\n"
                            "--b\nContent-Type: text/plain\n\nplain words\n"
                            "--b\nContent-Type: text/html\n\n<p>html <b>words</b><img src=\"http://x/t.gif\"></p>\n"
                            "--b--\n";
    auto view = nlohmann::json::parse(view_json(raw));
    // The line break before a boundary belongs to the boundary, so the HTML ends without one,
    // unlike that of a message with a single part.
    EXPECT_EQ(view["html"], "<p>html <b>words</b><img src=\"http://x/t.gif\"></p>");
    EXPECT_EQ(view["text"], nullptr);
    // The sender's own plain text is preferred for quoting, even though the HTML is what is shown.
    EXPECT_EQ(view["quoteText"], "plain words");
    EXPECT_EQ(view["hasRemoteContent"], true);
    EXPECT_EQ(view["attachments"], nlohmann::json::array());

    const std::string html_only = "Content-Type: text/html\n\n<h1>Title</h1><p>Para</p>";
    view = nlohmann::json::parse(view_json(html_only));
    EXPECT_EQ(view["html"], "<h1>Title</h1><p>Para</p>");
    // With no text part, the quote is made from the HTML, with a blank line between heading and
    // paragraph.
    EXPECT_EQ(view["quoteText"], "Title\n\nPara");
    EXPECT_EQ(view["text"], nullptr);
}

// An HTML page with its images in multipart/related, one image (or not) beside.
std::string related(const std::string& image_headers, const std::string& html = "<img src=\"cid:pic@x\">")
{
    // image_headers must not end in a line break, since the two that follow end the last header
    // and the header block. The image itself is always the same 20 letters of base64.
    return "Content-Type: multipart/related; boundary=r\n\n"
           "--r\nContent-Type: text/html\n\n" + html + "\n"
           "--r\n" + image_headers + "\n\nR0lGODlhAQABAAAAACw=\n"
           "--r--\n";
}

TEST(MessageView, InlineImagesAndTheirContentIds)
{
    const std::string png = "Content-Type: image/PNG\nContent-Transfer-Encoding: base64\n";
    // The type is lowercased on its way into the data URL.
    const std::string data = "data:image/png;base64,R0lGODlhAQABAAAAACw=";

    auto view = nlohmann::json::parse(view_json(related(png + "Content-ID: <pic@x>\nContent-Disposition: inline")));
    EXPECT_EQ(view["html"], "<img src=\"" + data + "\">");
    EXPECT_EQ(view["attachments"], nlohmann::json::array());

    // Two pairs of brackets; of two Content-ID headers the last counts.
    view = nlohmann::json::parse(view_json(related(png + "Content-ID: <<pic@x>>")));
    EXPECT_EQ(view["html"], "<img src=\"" + data + "\">");
    view = nlohmann::json::parse(view_json(related(png + "Content-ID: <other@x>\nContent-ID: <pic@x>")));
    EXPECT_EQ(view["html"], "<img src=\"" + data + "\">");
    view = nlohmann::json::parse(view_json(related(png + "Content-ID: <pic@x>\nContent-ID: <other@x>")));
    // The last Content-ID is the other one, so the reference in the HTML finds nothing and the
    // source is dropped.
    EXPECT_EQ(view["html"], "<img>");
    EXPECT_EQ(view["attachments"], nlohmann::json::array()) << "an inline image is never listed beside HTML";

    // Marked as an attachment, in any letter case: listed, not embedded.
    view = nlohmann::json::parse(view_json(related(png + "Content-ID: <pic@x>\nContent-Disposition: ATTACHMENT; filename=p.png")));
    EXPECT_EQ(view["html"], "<img>");
    // 20 letters of base64 make 15 bytes, less one for the single pad: 14.
    EXPECT_EQ(view["attachments"], nlohmann::json::parse(R"([{"name":"p.png","mime":"image/png","size":14}])"));
}

TEST(MessageView, InlineImagesOfAMixedMessage)
{
    // The same image part is used in both messages below, so only the part beside it decides
    // whether it is listed or embedded.
    const std::string image = "--m\nContent-Type: image/gif; name=dot.gif\nContent-ID: <dot>\n"
                              "Content-Transfer-Encoding: base64\n\nR0lGODlhAQABAAAAACw=\n";
    // Beside text nothing can show it: listed.
    auto view = nlohmann::json::parse(view_json(
        "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nsee the dot\n" + image + "--m--\n"));
    EXPECT_EQ(view["text"], "see the dot");
    EXPECT_EQ(view["attachments"], nlohmann::json::parse(R"([{"name":"dot.gif","mime":"image/gif","size":14}])"));
    // Beside HTML the HTML refers to it.
    view = nlohmann::json::parse(view_json("Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/html\n\n"
                                           "<img src=cid:dot>\n" + image + "--m--\n"));
    EXPECT_EQ(view["html"], "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">");
    EXPECT_EQ(view["attachments"], nlohmann::json::array());
}

TEST(MessageView, AttachmentNamesTypesAndContents)
{
    // Five parts: the first is the body and the other four are attachments. The second ends in a
    // lone equals sign, which in quoted-printable joins lines and adds no byte, so its content is
    // six bytes long.
    const std::string raw
        = "Content-Type: multipart/mixed; boundary=m\n\n"
          "--m\nContent-Type: text/plain\n\nbody\n"
          "--m\nContent-Type: text/csv; charset=iso-8859-1; name=\"caf\xE9.csv\"\nContent-Transfer-Encoding: quoted-printable\n\n"
          "caf=E9;1=\n"
          "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"\"\n\n%PDF\n"
          "--m\nContent-Disposition: attachment\n\nno type\n"
          "--m\nContent-Type: message/rfc822\n\nFrom: a@x\r\nSubject: inner\r\n\r\ninner body\r\n\n"
          "--m--\n";
    auto message = parse_message(raw);
    // The checks below dereference the message, so the test must stop here if parsing failed.
    ASSERT_TRUE(message);
    const auto parts = listed_attachments(view_parts(*message));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(part_content(parts[0], raw), "caf\xE9;1") << "bytes as they were sent, no charset conversion";
    // An embedded message is given out whole, headers included and with its own line ends: 11 + 16
    // + 2 + 12 = 41 bytes, as listed below.
    EXPECT_EQ(part_content(parts[3], raw), "From: a@x\r\nSubject: inner\r\n\r\ninner body\r\n");
    for (const auto& part : parts)
        EXPECT_EQ(part_content_size(part, raw), part_content(part, raw).size());

    // An empty file name stays empty, while a missing one becomes unnamed. An attachment without a
    // type is listed as application/octet-stream. The raw Latin-1 byte in the first name comes out
    // as proper UTF-8.
    EXPECT_EQ(field(raw, "attachments"), nlohmann::json::parse(R"([
        {"name":"café.csv","mime":"text/csv","size":6},
        {"name":"","mime":"application/pdf","size":4},
        {"name":"unnamed","mime":"application/octet-stream","size":7},
        {"name":"unnamed","mime":"message/rfc822","size":41}])"));
}

TEST(MessageView, Base64SizesMatchTheDecodedBytes)
{
    // Clean text is sized without decoding; everything else must still agree with the decoder.
    const char* bodies[] = {
        "aGVsbG8gd29ybGQ=\r\n",     // one pad
        "aGVsbG8gd29ybA==\n",        // two pads
        "aGVsbG8g\r\nd29y\r\nbGQh\r\n", // line breaks, no pad
        "aGVsbG8gd29ybA",            // pads missing
        "aGVs bG8g\td29y",           // blanks
        "aGVs=bG8g",                 // pad in the middle
        "aGVsbG8*gd29y!!",           // stray characters
        "a===",                      // too many pads
        "",
    };
    for (const char* body : bodies) {
        // The text part in front serves as the body, so the PDF is the one listed part.
        const std::string raw = std::string("Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nx\n"
                                            "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n")
            + body + "\n--m--\n";
        auto message = parse_message(raw);
        ASSERT_TRUE(message);
        const auto parts = listed_attachments(view_parts(*message));
        ASSERT_EQ(parts.size(), 1u) << body;
        // For example, 16 letters with one pad must give 16 / 4 * 3 - 1 = 11. For damaged text no
        // number is fixed; size and content only have to agree.
        EXPECT_EQ(part_content_size(parts[0], raw), part_content(parts[0], raw).size()) << body;
    }
}

// Long content is sized sixteen bytes at a time and decoded in one step over the message's own
// bytes: the sizes and the bytes must still be the decoder's, whichever way the message was parsed.
TEST(MessageView, LongBase64ContentIsSizedAndDecodedExactly)
{
    // One more than a multiple of three, so the encoded text is 400,004 letters long and ends in
    // two pads.
    std::string bytes(300001, '\0');
    // The shifted part keeps the pattern from simply repeating every 256 bytes, so a block that
    // was lost or swapped would show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    gchar* flat = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string lines;
    // The view points into flat, which may be freed only after the loop. The minimum is needed for
    // the last line: 400,004 letters make 5,263 full lines and 16 letters over, and removing more
    // than is left is undefined.
    for (std::string_view rest = flat; !rest.empty(); rest.remove_prefix(std::min<std::size_t>(76, rest.size())))
        lines.append(rest.substr(0, 76)).append("\r\n");
    g_free(flat);
    // Returns a copy with something put in at the given offset; lines itself stays whole for the
    // comparison below.
    auto with = [&](std::size_t at, std::string_view insert) { return lines.substr(0, at) + std::string(insert) + lines.substr(at); };
    const struct {
        const char* name;
        std::string body;
        // True when the body is nothing but well-formed base64 and line breaks, so that the exact
        // size is known in advance.
        bool clean;
    } cases[] = {
        {"clean", lines, true},
        {"4080 letters, one block of lane counts", std::string(4080, 'Q') + "QUE=", true},
        {"stray byte among the blocks", with(5000, "*"), false},
        {"non-ASCII byte among the blocks", with(17, "\xc3"), false},
        {"stray byte in the tail", lines.substr(0, lines.size() - 9) + "!" + lines.substr(lines.size() - 9), false},
        {"blank after the padding", lines + " ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nx\n"
                                "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n"
            + c.body + "\n--m--\n";
        // Both functions must have the same type to stand in one list.
        for (auto parse : {parse_message, parse_message_in_place}) {
            auto message = parse(raw);
            ASSERT_TRUE(message);
            const auto parts = listed_attachments(view_parts(*message));
            ASSERT_EQ(parts.size(), 1u);
            const std::string content = part_content(parts[0], raw);
            EXPECT_EQ(part_content_size(parts[0], raw), content.size());
            // Only the untouched body must give back the original bytes; EXPECT_TRUE keeps a
            // failure from printing 300 KB of them. The other clean row has 4084 letters with one
            // pad, so 4084 / 4 * 3 - 1 = 3062 bytes.
            if (c.body == lines)
                EXPECT_TRUE(content == bytes);
            else if (c.clean)
                EXPECT_EQ(content.size(), 3062u);
        }
    }
}

TEST(MessageView, EmbeddedImagesAreBoundedByTheMessageSize)
{
    const std::string image(300000, 'A'); // base64 text of 225,000 bytes
    std::string html;
    for (int i = 0; i < 100; ++i)
        html += "<img src=cid:big>";
    const std::string raw = "Content-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html\n\n" + html
        + "\n--r\nContent-Type: image/png\nContent-ID: <big>\nContent-Transfer-Encoding: base64\n\n" + image + "\n--r--\n";
    // Each copy takes 300,022 characters, prefix included. The bound is about 2,256,000, so seven
    // copies (2,100,154) fit and an eighth (2,400,176) does not.
    const std::string out = field(raw, "html");
    std::size_t embedded = 0;
    for (auto at = out.find("data:image/png"); at != std::string::npos; at = out.find("data:image/png", at + 1))
        ++embedded;
    // 4 × 302 KB + 1 MiB holds seven copies of 300 KB of base64.
    EXPECT_EQ(embedded, 7u);
    // The size of the HTML is added because the tags themselves are not part of the embedding
    // budget.
    EXPECT_LE(out.size(), 4 * raw.size() + (1u << 20) + html.size());
}

TEST(FormatAddress, Forms)
{
    EXPECT_EQ(format_address(std::nullopt, std::nullopt), "");
    EXPECT_EQ(format_address("Name", std::nullopt), "Name");
    EXPECT_EQ(format_address(std::nullopt, "a@x"), "a@x");
    EXPECT_EQ(format_address("", "a@x"), "a@x");
    EXPECT_EQ(format_address("Ann Lee", "a@x"), "Ann Lee <a@x>");
    // These characters separate or enclose addresses in a list, so a name holding one must be
    // quoted to stay in one piece.
    for (const char* special : {"a,b", "a<b", "a>b", "a;b", "a@b"})
        EXPECT_EQ(format_address(special, "a@x"), "\"" + std::string(special) + "\" <a@x>") << special;
    // Double quotes inside the name become single ones, so the quoted form needs no escaping.
    EXPECT_EQ(format_address("say \"hi\"", "a@x"), "\"say 'hi'\" <a@x>");
}

} // namespace
