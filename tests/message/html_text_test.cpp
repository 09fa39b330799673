/*
 * Pins down the plain text that html_to_text makes from a piece of HTML. The first test walks a
 * table of inputs with the exact text expected, and checks each result for valid UTF-8 as well,
 * since an input may hold broken bytes or references to impossible characters. The second feeds in
 * one very deep document, where finishing at all and keeping the innermost text are what count.
 * The rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "message/html_text.hpp"

using qm::message::html_to_text;

TEST(HtmlToText, Conversions)
{
    const struct {
        const char* name;
        std::string html;
        // Numeric references must not wrap: 4294967361 is 2^32 + 65, which 32 bits would turn into
        // the letter A, yet the row expects U+FFFD. 1114112 is one past the last code point and
        // also becomes U+FFFD, while 1114111 is kept.
        std::string text;
    } cases[] = {
        {"inline markup", "<p>Hello <b>big</b> <a href='x'>world</a></p>", "Hello big world"},
        {"dropped content",
            "<html><head><title>T</title><style>p{color:red}</style></head><body>"
            "<script>alert(1)</script>a<!-- hidden -->b<template><p>t</p></template> "
            "<noscript>shown</noscript> <svg><style>x</style><text>label</text></svg></body></html>",
            "ab shown label"},
        {"entities", "Fish &amp; chips&nbsp;&lt;3 &eacute;t&#233; &#x263A; &copy", "Fish & chips <3 été ☺ ©"},
        {"white space collapse", "  one \n\t two   <span> three </span>\n", "one two three"},
        {"no-break spaces collapse", "a&nbsp;&nbsp;&nbsp;b", "a b"},
        {"paragraphs and headings", "<h1>Title</h1><p>First</p><p>Second</p>", "Title\n\nFirst\n\nSecond"},
        {"divs and breaks", "<div>one</div><div>two<br>three</div><div><br></div><div>four</div>",
            "one\ntwo\nthree\n\nfour"},
        {"many breaks give one blank line", "a<br><br><br><br>b", "a\n\nb"},
        {"block inside inline", "x<span>y<div>z</div></span>", "xy\nz"},
        {"preformatted", "<p>Code:</p><pre>  int x;\n\n  x = 1;</pre><p>after</p>",
            "Code:\n\n  int x;\n\n  x = 1;\n\nafter"},
        {"nested lists",
            "<p>List:</p><ul><li>a</li><li>b<ul><li>b1</li><li>b2</li></ul></li><li>c</li></ul>"
            "<ol start='3'><li>three</li><li>four</li></ol>end",
            "List:\n\n- a\n- b\n  - b1\n  - b2\n- c\n\n3. three\n4. four\n\nend"},
        {"tables",
            "<table><tr><th>Name</th><th>Qty</th></tr><tr><td>Apple</td><td>2</td></tr></table>after",
            "Name\tQty\nApple\t2\nafter"},
        {"nested layout tables",
            "<table><tr><td><table><tr><td>Hi</td></tr></table></td><td>there</td></tr></table>",
            "Hi\nthere"},
        {"blockquote", "wrote:<blockquote>quoted</blockquote>reply", "wrote:\n\nquoted\n\nreply"},
        {"empty", "", ""},
        {"only markup", "<p> </p><div></div><br>", ""},
        {"invalid utf-8", "a\xFF" "b", "a\uFFFDb"},
        {"numeric references beyond 32 bits", "a &#xbbbbeded; b &#3149655533; c&#xbbbbeded", "a \uFFFD b \uFFFD c\uFFFD"},
        {"numeric references that wrap to a character", "&#x100000041;&#4294967361;x&#X0000041;&#1114112;&#1114111",
            "\uFFFD\uFFFDxA\uFFFD\U0010FFFF"},
    };
    for (const auto& c : cases) {
        // A failed check goes on to the next row, so the trace is what tells the rows apart in the
        // log.
        SCOPED_TRACE(c.name);
        std::string text = html_to_text(c.html);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(qm::is_valid_utf8(text));
    }
}

// Gumbo's own tree release recurses once per level; deep documents must not exhaust the stack.
TEST(HtmlToText, DeepNesting)
{
    std::string html;
    // Nothing is closed, so each round nests three tags deeper: the text ends up 300,000 tags
    // down, not counting the tbody elements the parser adds.
    for (int i = 0; i < 100000; ++i)
        html += "<table><tr><td>";
    html += "deep";
    EXPECT_EQ(html_to_text(html), "deep");
}
