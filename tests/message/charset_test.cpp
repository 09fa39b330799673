/*
 * Checks that text in many charsets, well labelled or not, comes out as valid UTF-8. The first
 * test calls decode_to_utf8 directly on bytes and a charset label; the second goes through
 * parse_message and part_text, where the transfer encoding has to be undone before the charset
 * applies. Broken input is expected to give replacement characters or skipped bytes, not a
 * failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "message/body_lists.hpp"
#include "message/charset.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"

using namespace qm::message;

TEST(Charset, DecodesToValidUtf8)
{
    // With a missing or unusable label, bytes that are valid UTF-8 are read as such and others as
    // windows-1252: C3 A9 and a lone E9 both give "é". In the invalid row, the cut-off pair E2 82
    // gives one U+FFFD, but ED A0 80 gives three, as A0 can't follow ED. Literals such as "\xFF"
    // "b" are split because b would otherwise be read as another hex digit.
    const struct {
        const char* name;
        std::string bytes;
        const char* charset;
        std::string text;
    } cases[] = {
        {"iso-8859-1", "caf\xE9", "ISO-8859-1", "café"},
        {"latin-1 label with cp1252 quotes", "\x93hi\x94", "iso-8859-1", "“hi”"},
        {"quoted label", "\xE9", "\"latin1\"", "é"},
        {"windows-1252 without charset", "\x80 d\xE9j\xE0", "", "€ déjà"},
        {"utf-8 without charset", "d\xC3\xA9j\xC3\xA0", "", "déjà"},
        {"us-ascii label with utf-8 bytes", "\xC3\xA9", "us-ascii", "é"},
        {"us-ascii label with 8-bit bytes", "\xE9", "US-ASCII", "é"},
        {"invalid utf-8", "a\xFF" "b\xE2\x82" "c\xED\xA0\x80", "utf-8", "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD"},
        {"utf-8 truncated at the end", "ok\xE2\x82", "UTF8", "ok\uFFFD"},
        {"unknown charset, utf-8 bytes", "\xC3\xA9", "x-unknown", "é"},
        {"unknown charset, 8-bit bytes", "\xE9", "x-unknown", "é"},
        {"converter options are no charset", "\xC3\xA9", "ibm-1047,swaplfnl", "é"},
        {"path-like name", "\xE9", "../../etc/passwd", "é"},
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "Привет"},
        {"gb2312 read as gbk", "\xC4\xE3\xBA\xC3", "gb2312", "你好"},
        {"shift_jis with a broken pair", "\x82\xA0\x82", "shift_jis", "あ\uFFFD"},
        {"windows-1252 unassigned byte", "a\x81" "b", "windows-1252", "a\uFFFDb"},
        {"utf-16le", std::string("h\0i\0", 4), "utf-16le", "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = decode_to_utf8(c.bytes, c.charset);
        EXPECT_EQ(text, c.text);
        // Also guards the table: an expected text that was itself invalid UTF-8 would fail here.
        EXPECT_TRUE(qm::is_valid_utf8(text));
    }
}

TEST(Charset, TransferEncodingsThenCharset)
{
    // In the soft-break case, "tr=\n=C3=A8s" first loses "=\n", then C3 A8 becomes "è", giving
    // "très". In the broken base64 case the "*" is dropped and decoding goes on.
    const struct {
        const char* name;
        std::string part;
        std::string text;
    } cases[] = {
        {"base64 latin-1",
            "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\nY2Fm6Q==\n",
            "café"},
        {"quoted-printable utf-8 with soft breaks",
            "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
            "caf=C3=A9 tr=\n=C3=A8s\n",
            "café très\n"},
        {"quoted-printable 8-bit without charset",
            "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nd=E9j=E0\n", "déjà\n"},
        {"8bit body with an unknown charset",
            "Content-Type: text/plain; charset=foo-bar\nContent-Transfer-Encoding: 8bit\n\n\xE9t\xE9\n", "été\n"},
        {"broken base64 is skipped, not fatal",
            "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\naG*k=\n", "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = parse_message("Subject: s\n" + c.part);
        ASSERT_TRUE(message);
        // Unlike describe() in the body list tests, nothing is trimmed here, so a final newline in
        // the body is part of the expected text.
        std::string text = part_text(message->root_part());
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(qm::is_valid_utf8(text));
    }
}
