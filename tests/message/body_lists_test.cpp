/*
 * Builds small MIME messages as strings, parses them with parse_message and checks how body_lists
 * sorts their parts into text, HTML and attachment lists, and what body_text and body_search_text
 * draw from a message. multipart() nests parts inside each other, and describe() flattens a part
 * list to strings, so that a whole list, order included, compares in one step. A global
 * environment, registered before the tests run, makes critical GLib messages abort the process.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "message/body_lists.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"

using namespace qm::message;

namespace {

// A GMime assertion (a critical log line) means input reached it unchecked: fail the tests.
class FatalCriticals : public ::testing::Environment {
    void SetUp() override
    {
        // The abort takes down the whole test program, not just the running test. OR-ing the flags
        // gives an int in C++, hence the cast back.
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    }
};
// GoogleTest takes ownership of the environment, so it must not be deleted here. The variable
// exists to run the registration during static initialization, ahead of RUN_ALL_TESTS.
[[maybe_unused]] const auto* const kFatalCriticals = ::testing::AddGlobalTestEnvironment(new FatalCriticals);

// A part as "type/subtype:text" (leaves) or just the type (attached messages, multiparts).
std::vector<std::string> describe(const std::vector<BodyPart>& parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts) {
        std::string text = part_text(part.part);
        // Line ends at the end of the text depend on how a message was put together, so they are
        // dropped: "hello\n" is listed as "text/plain:hello".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        out.push_back(text.empty() ? part.mime_type : part.mime_type + ":" + text);
    }
    return out;
}

using Parts = std::vector<std::string>;

// The three lists are in describe() form and must match in order. A part that belongs to both
// bodies is written in both text and html.
struct Case {
    const char* name;
    std::string raw;
    Parts text;
    Parts html;
    Parts attachments;
};

// The result starts with its own Content-Type line, so it can follow a message header or serve as
// a part of another multipart. Nested calls need different boundaries, or the inner end marker
// would also match the outer level. The newline added after a part belongs to the next delimiter,
// not to the part.
std::string multipart(const std::string& type, const std::string& boundary, const std::vector<std::string>& parts)
{
    std::string out = "Content-Type: " + type + "; boundary=" + boundary + "\n\n";
    for (const auto& part : parts)
        out += "--" + boundary + "\n" + part + "\n";
    out += "--" + boundary + "--\n";
    return out;
}

const std::string kPlain = "Content-Type: text/plain\n\nplain";
const std::string kHtml = "Content-Type: text/html\n\n<p>html</p>";
// Expected lists show this part as "image/png:img": part_text undoes base64 for parts that aren't
// text too.
const std::string kImage = "Content-Type: image/png\nContent-ID: <img1>\nContent-Transfer-Encoding: base64\n\naW1n";

} // namespace

TEST(BodyLists, FollowsTheJmapAlgorithm)
{
    // No blank line at the end, because each case goes on with its own Content-Type line. The case
    // without one adds the blank line itself.
    const std::string header = "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n";
    // When an alternative or a single part offers one format, it fills both body lists. The same
    // image lands differently by its parent: in multipart/mixed it joins both bodies, but in
    // multipart/alternative, or after the HTML in multipart/related, it is an attachment. A text
    // part with a file name is body text as the first part and an attachment after another one.
    // ATTACHMENT in capitals counts like the lower-case form.
    const Case cases[] = {
        {"plain only", header + "Content-Type: text/plain; charset=utf-8\n\nhello\n", {"text/plain:hello"},
            {"text/plain:hello"}, {}},
        {"no content type is text/plain", header + "\nhello\n", {"text/plain:hello"}, {"text/plain:hello"}, {}},
        {"alternative", header + multipart("multipart/alternative", "b1", {kPlain, kHtml}), {"text/plain:plain"},
            {"text/html:<p>html</p>"}, {}},
        {"html only", header + kHtml + "\n", {"text/html:<p>html</p>"}, {"text/html:<p>html</p>"}, {}},
        {"alternative with html only", header + multipart("multipart/alternative", "b1", {kHtml}),
            {"text/html:<p>html</p>"}, {"text/html:<p>html</p>"}, {}},
        {"related with inline image",
            header
                + multipart("multipart/alternative", "b1",
                    {kPlain, multipart("multipart/related", "b2", {kHtml, kImage})}),
            {"text/plain:plain"}, {"text/html:<p>html</p>"}, {"image/png:img"}},
        {"related without alternative", header + multipart("multipart/related", "b2", {kHtml, kImage}),
            {"text/html:<p>html</p>"}, {"text/html:<p>html</p>"}, {"image/png:img"}},
        {"mixed with attachments",
            header
                + multipart("multipart/mixed", "b1",
                    {kPlain,
                        "Content-Type: application/pdf; name=a.pdf\nContent-Disposition: attachment; "
                        "filename=a.pdf\n\n%PDF",
                        kImage,
                        "Content-Type: image/jpeg\nContent-Disposition: ATTACHMENT\n\njpg"}),
            {"text/plain:plain", "image/png:img"}, {"text/plain:plain", "image/png:img"},
            {"application/pdf:%PDF", "image/jpeg:jpg"}},
        {"nested message is an attachment",
            header
                + multipart("multipart/mixed", "b1",
                    {kPlain, "Content-Type: message/rfc822\n\nSubject: inner\n\ninner text"}),
            {"text/plain:plain"}, {"text/plain:plain"}, {"message/rfc822"}},
        {"text marked attachment",
            header
                + multipart("multipart/mixed", "b1",
                    {kPlain, "Content-Type: text/plain\nContent-Disposition: attachment\n\nnotes"}),
            {"text/plain:plain"}, {"text/plain:plain"}, {"text/plain:notes"}},
        {"named text after the first part",
            header
                + multipart("multipart/mixed", "b1", {kPlain, "Content-Type: text/plain; name=notes.txt\n\nnotes"}),
            {"text/plain:plain"}, {"text/plain:plain"}, {"text/plain:notes"}},
        {"named text as first part",
            header
                + multipart("multipart/mixed", "b1",
                    {"Content-Type: text/plain\nContent-Disposition: inline; filename=body.txt\n\nbody"}),
            {"text/plain:body"}, {"text/plain:body"}, {}},
        {"other text types are attachments",
            header + multipart("multipart/mixed", "b1", {kPlain, "Content-Type: text/calendar\n\nBEGIN:VCALENDAR"}),
            {"text/plain:plain"}, {"text/plain:plain"}, {"text/calendar:BEGIN:VCALENDAR"}},
        {"image inside alternative",
            header + multipart("multipart/alternative", "b1", {kPlain, kImage}), {"text/plain:plain"},
            {"text/plain:plain"}, {"image/png:img"}},
        // The inner alternative runs with the text list already ruled out by the HTML part
        // before it; its plain part then goes nowhere.
        {"alternative inside a decided branch",
            header
                + multipart("multipart/alternative", "b1",
                    {multipart("multipart/mixed", "b2",
                        {kHtml,
                            multipart("multipart/alternative", "b3",
                                {"Content-Type: text/plain\n\nplain2", "Content-Type: text/html\n\nhtml2"})})}),
            {"text/html:<p>html</p>", "text/html:html2"}, {"text/html:<p>html</p>", "text/html:html2"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = parse_message(c.raw);
        // A failed parse leaves the whole test, since the result is dereferenced next; a wrong
        // list below is reported and the remaining cases still run.
        ASSERT_TRUE(message);
        BodyLists lists = body_lists(*message);
        EXPECT_EQ(describe(lists.text_body), c.text);
        EXPECT_EQ(describe(lists.html_body), c.html);
        EXPECT_EQ(describe(lists.attachments), c.attachments);
    }
}

TEST(BodyLists, DeepNestingStopsAtTheCap)
{
    // Each round opens a multipart inside the one before: the header of level 1 follows the first
    // "--b0" line, and so on for 300 levels. None of them is closed.
    std::string raw = "Subject: deep\n";
    for (int i = 0; i < 300; ++i)
        raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
    raw += "Content-Type: text/plain\n\ndeep\n";
    auto message = parse_message(raw);
    ASSERT_TRUE(message);
    BodyLists lists = body_lists(*message);
    // The text at the bottom lies beyond the cap and is not reached. The multipart where the walk
    // stops is listed as a single attachment, so the content isn't silently lost.
    EXPECT_TRUE(lists.text_body.empty());
    ASSERT_EQ(lists.attachments.size(), 1u);
    EXPECT_EQ(lists.attachments[0].mime_type, "multipart/mixed");
}

TEST(BodyLists, UnparsableBytesAreAnError)
{
    // The first view has a null pointer, the second a valid pointer with length zero. The last
    // needs its explicit length, as its leading NUL byte would otherwise end the string.
    for (std::string_view raw : {std::string_view(), std::string_view(""), std::string_view("no header line"),
             std::string_view("\x00\x01\xff", 3)}) {
        auto message = parse_message(raw);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), qm::AppError::other("Could not parse message."));
    }
}

TEST(BodyText, FirstTextBodyPart)
{
    const std::string header = "Subject: s\n";
    // Just the first entry of the text list counts. In the image-then-plain case that entry is the
    // image, so the result is empty and the later plain part isn't used. HTML comes out with tags
    // and script removed and entities decoded.
    const struct {
        std::string raw;
        std::string text;
    } cases[] = {
        {header + multipart("multipart/alternative", "b1", {kPlain, kHtml}), "plain"},
        {header + "Content-Type: text/html; charset=utf-8\n\n<p>Caf&eacute; <b>ouvert</b></p><script>x()</script>",
            "Café ouvert"},
        {header + multipart("multipart/mixed", "b1", {kImage, kPlain}), ""},
        {header + "Content-Type: application/pdf\n\n%PDF", ""},
        {header
                + multipart("multipart/mixed", "b1",
                    {"Content-Type: text/plain\n\nfirst", "Content-Type: text/plain\n\nsecond"}),
            "first"},
    };
    for (const auto& c : cases) {
        auto message = parse_message(c.raw);
        ASSERT_TRUE(message);
        EXPECT_EQ(body_text(*message), c.text) << c.raw;
    }
}

TEST(BodyText, SearchTextOfRawMessage)
{
    // The header stays out of the result, paragraphs are parted by a blank line, and lower-casing
    // reaches beyond ASCII: "Ü" becomes "ü".
    EXPECT_EQ(body_search_text("Subject: s\nContent-Type: text/html\n\n<p>Hello <b>WORLD</b></p><p>Ünïcode</p>"),
        "hello world\n\nünïcode");
    EXPECT_EQ(body_search_text("Subject: s\n\nPlain TEXT"), "plain text");
    // A message that can't be parsed gives empty search text instead of an error.
    EXPECT_EQ(body_search_text("not a message"), "");
}
