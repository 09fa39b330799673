/*
 * Checks that sanitize_html turns hostile or odd HTML into a fixed, harmless form and tells
 * whether what is left would load something from the network. Tables of inputs go through the
 * whole sanitiser, and most results are sanitised a second time to show that they no longer
 * change. Smaller tests call the URL checks and the attribute filter on their own. The last part
 * passes sanitised HTML on to route_remote_urls, which rewrites the remote addresses that would
 * load. Routing comes after sanitising in these tests, and kImages supplies the inline images to
 * many of them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "message/gumbo_tree.hpp"
#include "message/html_sanitize.hpp"
#include "message/html_serialize.hpp"

using namespace qm::message;

namespace {

// The keys are Content-IDs as they stand after cid: in a source, without brackets. The values are
// complete data URLs that replace the whole attribute value.
const InlineImageMap kImages {{"logo@x", "data:image/png;base64,iVBORw=="}, {"", "data:image/gif;base64,R0lG"}};

// One input and the exact HTML it must become. The comparison is by text, so attribute order,
// quoting and the tbody that the parser adds all count.
struct Vector {
    const char* name;
    std::string html;
    // In the row with the unwrapped button, the div first sits in a button in a p. Without the
    // button it would be a div directly in a p, which does not survive being written and read
    // again: the div closes the p, and the end tag left over makes an empty p. So the expected
    // text is an empty p, the div and another empty p.
    std::string cleaned;
    // Rows that leave this out expect false. A link does not set it, because it loads only when
    // followed, while a remote url( in visible text does, since the mark is taken from the text as
    // a whole.
    bool remote = false;
};

// Inputs that have got past sanitisers, and the policy's own cases. Each output must also be a
// fixed point: what the frame parses from it is what it is.
const Vector kVectors[] = {
    // markup that parses differently in foreign content, raw text or after unwrapping
    {"svg end tag then style", R"v(<svg></p><style><a title="</style><img src=x onerror=alert(1)>">)v", "<p></p>"},
    {"mathml mglyph style", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
        "<style><img src=x onerror=alert(1)></style><table></table>"},
    {"noscript attribute", R"v(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)v",
        R"v(<p title="&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;"></p>)v"},
    {"svg style and foreignObject", "<svg><style>x{}</style><foreignObject><style>a{}</style></foreignObject></svg>",
        "x{}<style>a{}</style>"},
    {"svg script", "<svg><script>alert(1)</script>t</svg>", "t"},
    {"template contents", "<template><tr><td>cell</td></tr></template>after", "cellafter"},
    {"template in table", "<table><template><tr><td>a</td></tr></template></table>",
        "<table><tbody><tr><td>a</td></tr></tbody></table>"},
    {"xmp", "<xmp><img src=x></xmp>", "&lt;img src=x&gt;"},
    {"plaintext", "<plaintext><b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
    {"iframe, textarea, title", "<iframe><img src=x></iframe><textarea><b></textarea><title>t</title>",
        "&lt;img src=x&gt;&lt;b&gt;t"},
    {"comment closed early", "<!--><img src=x>-->", "<img>--&gt;"},
    {"comment closed by --!>", "<!-- a --!><img src=x>-->", "<img>--&gt;"},
    {"doctype and cdata", "<!DOCTYPE html><svg><![CDATA[<img src=x>]]></svg>ok", "ok"},
    {"p in p after an unwrapped button", "<p><button><div>text</div>", "<p></p><div>text</div><p></p>"},
    {"a in a after an unwrapped object", R"v(<a href="http://a/"><object><a href="http://b/">x</a></object></a>)v",
        R"v(<a href="http://a/" rel="noopener noreferrer"></a><a href="http://b/" rel="noopener noreferrer">x</a>)v"},
    {"style holding its end tag", "<div><style>a{}</STYLEx>b</style>c</div>", "<div>c</div>"},
    {"style kept raw", "<style>p > a { content: \"&amp;\" }</style>", "<style>p > a { content: \"&amp;\" }</style>"},
    {"escaping", "<p>&nbsp;a&amp;b &lt; \"q\"</p><img alt=\"a&quot;b&nbsp;<>'\">",
        "<p>&nbsp;a&amp;b &lt; \"q\"</p><img alt=\"a&quot;b&nbsp;&lt;&gt;'\">"},
    {"pre keeps a leading line feed", "<pre>\n\nx</pre><pre>\ny</pre>", "<pre>\n\nx</pre><pre>y</pre>"},
    {"no quirks: table closes p", "<p><table><tr><td>x</td></tr></table>",
        "<p></p><table><tbody><tr><td>x</td></tr></tbody></table>"},
    {"script goes with its content, unknown tags leave theirs",
        "<script>alert(1)</script><custom-tag>kept</custom-tag><p class=a id=b onclick=x>x</p>", "kept<p>x</p>"},
    // URL schemes, as the browser reads them
    {"javascript behind a tab", R"v(<a href="jav&#x09;ascript:alert(1)">a</a>)v", R"v(<a rel="noopener noreferrer">a</a>)v"},
    {"javascript as a reference", R"v(<a href="&#x6A;avascript:alert(1)">b</a>)v", R"v(<a rel="noopener noreferrer">b</a>)v"},
    {"javascript with &colon;", R"v(<a href="javascript&colon;alert(1)">c</a>)v", R"v(<a rel="noopener noreferrer">c</a>)v"},
    {"kept schemes", R"v(<a href="mailto:a@b">m</a><a href=" TEL:123">t</a><img src="data:image/png;base64,AA==">)v",
        R"v(<a href="mailto:a@b" rel="noopener noreferrer">m</a><a href=" TEL:123" rel="noopener noreferrer">t</a><img src="data:image/png;base64,AA==">)v"},
    {"relative and protocol-relative sources", R"v(<img src="x.png"><img src="//host/x.png"><a href="/p">p</a>)v",
        R"v(<img><img><a rel="noopener noreferrer">p</a>)v"},
    {"base, meta refresh, form action, srcset",
        R"v(<base href="http://evil/"><meta http-equiv="refresh" content="0;url=http://evil"><form action="http://evil"><input name=x></form><img srcset="http://a/x.png 1x">)v",
        "<img>"},
    {"rel replaced", R"v(<a href="https://x/" rel="opener" target="_top">h</a>)v",
        R"v(<a href="https://x/" rel="noopener noreferrer">h</a>)v"},
    // the attribute filter
    {"cid resolved, unknown cid removed", R"v(<img src="cid:logo@x"><img src=" CID:logo@x "><img src="cid:nope">)v",
        R"v(<img src="data:image/png;base64,iVBORw=="><img src="data:image/png;base64,iVBORw=="><img>)v"},
    {"empty Content-ID", R"v(<img src="cid:">)v", R"v(<img src="data:image/gif;base64,R0lG">)v"},
    {"data other than images removed", R"v(<img src="DATA:text/html,x"><td background="data:text/html,x">)v", "<img>"},
    {"data and cid links removed", R"v(<a href="data:text/html,x">d</a><a href="cid:logo@x">c</a>)v",
        R"v(<a rel="noopener noreferrer">d</a><a rel="noopener noreferrer">c</a>)v"},
    {"a link is not remote content", R"v(<a href="http://x/">h</a>)v", R"v(<a href="http://x/" rel="noopener noreferrer">h</a>)v"},
    {"remote image", R"v(<img src="https://x/y.png">)v", R"v(<img src="https://x/y.png">)v", true},
    {"remote background",
        R"v(<table><tr><td background="http://x/bg.png">c</td></tr></table>)v",
        R"v(<table><tbody><tr><td background="http://x/bg.png">c</td></tr></tbody></table>)v", true},
    {"protocol-relative background", R"v(<div background="//x/bg.png">c</div>)v", R"v(<div background="//x/bg.png">c</div>)v", true},
    {"tab inside the scheme", "<img src=\"ht&#9;tps://x/y.png\">", "<img src=\"ht\ttps://x/y.png\">", true},
    // The frame's parser reads a control character as U+FFFD only where it stands as it is, so
    // none is written: the value means the same on every parse.
    {"control character before the scheme", R"v(<img src="&#1;https://x/y.png">)v", "<img>"},
    {"control characters in text", "<p title=\"a&#1;\">b&#x7f;\x01" "c</p>", "<p title=\"a\xEF\xBF\xBD\">b\xEF\xBF\xBD\xEF\xBF\xBD" "c</p>"},
    // url( in the cleaned text
    {"style element url", "<style>a{background:url( 'http://x/a.png')}</style>",
        "<style>a{background:url( 'http://x/a.png')}</style>", true},
    {"style element data url", "<style>a{background:url(\"data:image/png;base64,AA==\")}</style>",
        "<style>a{background:url(\"data:image/png;base64,AA==\")}</style>"},
    {"style attribute with escaped quotes", R"v(<div style="background:URL(&quot;https://x/y.png&quot;)">t</div>)v",
        R"v(<div style="background:URL(&quot;https://x/y.png&quot;)">t</div>)v", true},
    {"url( in plain text counts", "see url(http://x/)", "see url(http://x/)", true},
};

TEST(SanitizeHtml, Vectors)
{
    for (const auto& v : kVectors) {
        // The map is passed in each time, and no budget is given here, so the default applies.
        const auto result = sanitize_html(v.html, kImages);
        EXPECT_EQ(result.html, v.cleaned) << v.name;
        EXPECT_EQ(result.has_remote_content, v.remote) << v.name;
        // A fixed point: parsed again it is the same tree and the same text.
        EXPECT_EQ(sanitize_html(result.html, kImages).html, result.html) << v.name;
        // This check leaves the policy out: parser and serialiser alone must give the text back.
        // If they did not, the frame would build another tree than the one the sanitiser approved.
        GumboTree tree(result.html, GumboTree::Mode::BodyFragment);
        EXPECT_EQ(serialize_children(tree.root()), result.html) << v.name;
    }
}

// One piece of CSS and what must be left of it. Where the text is kept whole, css and kept are the
// same.
struct CssCase {
    // Some rows spell a word with CSS escapes. \72 is the letter r, so u\72l reads as url; in \75
    // rl the space only ends the escape and is not part of the word. \9 is a tab, which a browser
    // drops from inside a scheme.
    const char* css;
    std::string kept; // what is left of it; the remote mark holds exactly when it still loads something
    // This speaks of the kept text, not of the input: an @import of a remote sheet is false,
    // because the rule is gone. A single space takes its place, which is why @im and port cannot
    // meet to form a new @import.
    bool remote;
};

// CSS that would load from the network, in the spellings a browser accepts: it is either marked
// remote (images and fonts, which the reader can allow later) or removed (style sheets, which it
// never loads). Each goes through a style element and a style attribute.
const CssCase kCssCases[] = {
    {"a{background:url(http://x/a.png)}", "a{background:url(http://x/a.png)}", true},
    {"a{background:URL( \"https://x/a.png\" )}", "a{background:URL( \"https://x/a.png\" )}", true},
    {R"(a{background:u\72l(http://x/a.png)})", R"(a{background:u\72l(http://x/a.png)})", true},
    {R"(a{background:\75 rl(http://x/a.png)})", R"(a{background:\75 rl(http://x/a.png)})", true},
    {R"(a{background:url(\68ttp://x/a.png)})", R"(a{background:url(\68ttp://x/a.png)})", true},
    {R"(a{background:url('htt\70s://x/a.png')})", R"(a{background:url('htt\70s://x/a.png')})", true},
    {R"(a{background:url("ht\9 tp://x/a.png")})", R"(a{background:url("ht\9 tp://x/a.png")})", true},
    {"a{background:url(//x/a.png)}", "a{background:url(//x/a.png)}", true},
    {R"(a{background:url("\\\\x/a.png")})", R"(a{background:url("\\\\x/a.png")})", true},
    {"a{cursor:url(\n http://x/c.cur\t), auto}", "a{cursor:url(\n http://x/c.cur\t), auto}", true},
    {"@font-face{font-family:f;src:local(f),url(https://x/f.woff)}",
        "@font-face{font-family:f;src:local(f),url(https://x/f.woff)}", true},
    {"a{background:image-set(\"https://x/a.png\" 1x)}", "a{background:image-set(\"https://x/a.png\" 1x)}", true},
    {"a{background:-webkit-image-set('http://x/a.png' 1x)}", "a{background:-webkit-image-set('http://x/a.png' 1x)}", true},
    {"a{background:url(data:image/png;base64,AA==) url(x.png)}", "a{background:url(data:image/png;base64,AA==) url(x.png)}",
        false},
    {"@import 'http://x/a.css';", " ", false},
    {"@import url(http://x/a.css);p{}", " p{}", false},
    {"@IMPORT \"//x/a.css\" screen;p{}", " p{}", false},
    {R"(@\69mport url(http://x/a.css);p{})", " p{}", false},
    {R"(@imp\6f rt'http://x/a.css';p{})", " p{}", false},
    {"/* c */@import'http://x/a.css'", "/* c */ ", false},
    {"@import 'data:text/css,p{}' ; p{}", "  p{}", false},
    {"@import url(x.css) { p{} } q{}", "  q{}", false},
    {"@media screen{@import 'http://x/a.css';p{}}", "@media screen{ p{}}", false},
    {"p{}@import url(\"http://x/a.css\")}q{}", "p{} }q{}", false},
    {"a{content:'x\n@import url(http://x/a.css);color:red}", "a{content:'x\n color:red}", false},
    // What is left of a removed rule cannot join into a new one.
    {"@im@import 'x';port 'http://x/a.css';", "@im port 'http://x/a.css';", false},
};

TEST(SanitizeHtml, CssThatLoadsIsMarkedOrRemoved)
{
    for (const auto& c : kCssCases) {
        SCOPED_TRACE(c.css);
        // The CSS holds quotes and line breaks, so append_attribute does the escaping. Pasted in
        // by hand, a double quote would end the attribute early.
        std::string attribute_html = "<div";
        append_attribute(attribute_html, "style", c.css);
        attribute_html += ">t</div>";
        // The expected text is built by the same function, so the two sides can differ only in the
        // CSS itself.
        std::string attribute_kept = "<div";
        append_attribute(attribute_kept, "style", c.kept);
        attribute_kept += ">t</div>";
        // The content of a style element is raw text and goes in unescaped, unlike the attribute.
        // Both forms must lead to the same decision about the same CSS.
        const std::pair<std::string, std::string> forms[] = {
            {std::string("<style>") + c.css + "</style>", "<style>" + c.kept + "</style>"},
            {attribute_html, attribute_kept},
        };
        for (const auto& [html, cleaned] : forms) {
            const auto result = sanitize_html(html, kImages);
            EXPECT_EQ(result.html, cleaned);
            EXPECT_EQ(result.has_remote_content, c.remote) << html;
            // Whole results are compared here, so the second pass must also repeat the remote mark
            // and not just the HTML.
            EXPECT_EQ(sanitize_html(result.html, kImages), result);
        }
    }
}

TEST(SanitizeHtml, InlineImagesStopAtTheBudget)
{
    // This data URL is 30 characters long, so a budget of twice its size is 60.
    const std::string url = kImages.at("logo@x");
    const auto result = sanitize_html(R"v(<img src="cid:logo@x"><img src="cid:logo@x"><img src="cid:logo@x">)v", kImages,
        2 * url.size());
    // The budget counts the length of the data URLs put in. Two images fill the 60 exactly and are
    // both allowed; a third would make 90, so it loses its source, but its element stays.
    EXPECT_EQ(result.html, "<img src=\"" + url + "\"><img src=\"" + url + "\"><img>");

    // Images go in after the shape has settled: unwrapping the form leaves a p in a p, which
    // takes another pass; the known image is still embedded, the unknown one still goes.
    const auto reshaped = sanitize_html(R"v(<p><form><p><img src=" cid:logo@x ">t<img src="cid:nope"></form>)v", kImages);
    // The spaces around the first reference do not keep it from being resolved.
    EXPECT_EQ(reshaped.html, "<p></p><p><img src=\"" + url + "\">t<img></p>");
    // Run again, the embedded data URL is an allowed image source and is kept as it is.
    EXPECT_EQ(sanitize_html(reshaped.html, kImages).html, reshaped.html);
}

TEST(SanitizeHtml, DeepNestingAndHostileShapesEndInAStableResult)
{
    // The walk and the serialiser keep their own stacks.
    std::string deep;
    // Each round adds a table, tbody, tr, td and span, so the tree is about 100,000 elements deep.
    // The tags are never closed; the parser closes them at the end of the input.
    for (int i = 0; i < 20000; ++i)
        deep += "<table><tr><td><span>";
    const auto cleaned = sanitize_html(deep + "x", {}).html;
    // The output is too long to spell out, so only its outer end is compared, and the innermost
    // cell is looked for below. Together they show that the nesting was neither cut off nor
    // flattened.
    EXPECT_TRUE(cleaned.starts_with("<table><tbody><tr><td><span><table>"));
    EXPECT_NE(cleaned.find("<td><span>x</span></td>"), std::string::npos);
    EXPECT_EQ(sanitize_html(cleaned, {}).html, cleaned);

    // Misnested formatting that the parser keeps rebuilding: whatever comes out is stable.
    std::string nested;
    // A link may not contain a link and a p may not contain a p, but the object, the button and
    // the table cell hide the outer ones from the parser. Once such wrappers are taken away, the
    // next parse can move things again.
    for (int i = 0; i < 50; ++i)
        nested += "<a href=http://x/><object><p><button><table><template><tr><td>";
    // No exact output is demanded here. The rule is only that the call comes to an end and that
    // sanitising its result changes nothing.
    const auto shaped = sanitize_html(nested + "x", {}).html;
    EXPECT_EQ(sanitize_html(shaped, {}).html, shaped);
}

TEST(SanitizeHtml, InvalidUtf8BecomesReplacementCharacters)
{
    // Each bad byte gets a replacement character of its own, so two of them stand before the
    // space.
    const auto result = sanitize_html("<p>a\xff\xfe b</p>", {});
    EXPECT_EQ(result.html, "<p>a\xEF\xBF\xBD\xEF\xBF\xBD b</p>");
}

TEST(IsRemoteUrl, Prefixes)
{
    // This is a plain test of the first characters, in any letter case: a scheme with its colon is
    // enough, and two slashes alone count too. A blank in front makes it fail, although
    // filter_attribute sees through such blanks.
    for (const char* remote : {"http://x", "HTTPS://x", "//x", "hTtP:"})
        EXPECT_TRUE(is_remote_url(remote)) << remote;
    for (const char* local : {"", " http://x", "ftp://x", "/x", "data:image/png,", "httpx://"})
        EXPECT_FALSE(is_remote_url(local)) << local;
}

TEST(IsAllowedUrl, BrowserSchemeRule)
{
    // Control characters and spaces are dropped from the ends, tabs and line feeds from anywhere,
    // before the scheme is read. The last entry is the exception in this list: x-y is a
    // well-formed scheme but not a permitted one, so the comparison expects false for it.
    for (const char* allowed : {"https://x", " \x01mailto:a@b\x1f ", "ht\ttp\n://x", "CID:a", "data:,", "x-y:z"})
        EXPECT_EQ(is_allowed_url(allowed), std::string_view(allowed) != "x-y:z") << allowed;
    // A scheme must start with a letter and end with a colon, which rules out 1http and the bare
    // http. A no-break space is not among the characters a browser strips, so the address behind
    // it has no scheme at all.
    for (const char* refused : {"", "javascript:x", "vbscript:x", "1http://x", "//x", "x.png", "\xC2\xA0http://x", "http"})
        EXPECT_FALSE(is_allowed_url(refused)) << refused;
}

TEST(FilterAttribute, Decisions)
{
    using Action = FilteredAttribute::Action;
    // One filter serves all the calls below. Its remote field is only checked between them, so the
    // order matters: the call that sets it has to come last.
    AttributeFilter filter {kImages};
    // The value starts with U+3000 and ends with a tab. For cid references both are trimmed, and
    // the answer carries the data URL to put in.
    EXPECT_EQ(filter_attribute(filter, "img", "src", "\xE3\x80\x80 cid:logo@x\t"),
        (FilteredAttribute {Action::Replace, kImages.at("logo@x")}));
    EXPECT_EQ(filter_attribute(filter, "td", "background", "Data:Image/png;base64,AA").action, Action::Keep);
    // Without the slash after image this does not name an image type, so it is refused.
    EXPECT_EQ(filter_attribute(filter, "td", "background", "data:image").action, Action::Remove);
    // The same kind of reference is fine as an image source, but a link to it is removed.
    EXPECT_EQ(filter_attribute(filter, "a", "href", " Cid:x").action, Action::Remove);
    // A title holds no URL, so its value is not judged.
    EXPECT_EQ(filter_attribute(filter, "a", "title", "cid:x").action, Action::Keep);
    EXPECT_FALSE(filter.remote);
    EXPECT_EQ(filter_attribute(filter, "a", "href", "http://x").action, Action::Keep);
    // The link was kept, yet following it is up to the reader, so nothing counts as remote so far.
    EXPECT_FALSE(filter.remote);
    // The control character in front and the tab inside the scheme are ignored as a browser
    // ignores them, so this is an https address. The value itself is kept unchanged.
    EXPECT_EQ(filter_attribute(filter, "img", "src", "\x01ht\ttps://x").action, Action::Keep);
    EXPECT_TRUE(filter.remote);
}

} // namespace

namespace {

// The route of the tests: visible in the output, and needing no escaping anywhere.
std::string routed(std::string_view url)
{
    // Each byte that is not a letter or digit becomes one underscore: the three characters after
    // https give three of them, as in routed:https___t_example_a_gif.
    std::string out = "routed:";
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (char c : url)
        out += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : "_";
    return out;
}

} // namespace

TEST(RouteRemoteUrls, EveryUrlThatWouldLoadAndNothingElse)
{
    const UrlRoute route = routed;
    const struct {
        // The input is sanitised before it is routed.
        const char* html;
        // This is the text after both steps. The route gets the address without surrounding
        // blanks, so the row with a space before HTTP has no extra underscore. An unquoted url(
        // comes back with quotes, written as references inside an attribute.
        const char* expected;
    } cases[] = {
        {R"v(<img src="https://t.example/a.gif" alt="x">)v", R"v(<img src="routed:https___t_example_a_gif" alt="x">)v"},
        {R"v(<img src=" HTTP://t.example/a.gif">)v", R"v(<img src="routed:HTTP___t_example_a_gif">)v"},
        {R"v(<img src="//t.example/a.gif">)v", R"v(<img>)v"}, // relative: the sanitiser drops it
        {R"v(<div style="background:url(//t.example/a.gif)">t</div>)v",
            R"v(<div style="background:url(&quot;routed:__t_example_a_gif&quot;)">t</div>)v"},
        {R"v(<table background="http://t.example/b.png"></table>)v", R"v(<table background="routed:http___t_example_b_png"></table>)v"},
        {R"v(<div style="background:url(http://t.example/c.png) no-repeat">t</div>)v",
            R"v(<div style="background:url(&quot;routed:http___t_example_c_png&quot;) no-repeat">t</div>)v"},
        {R"v(<div style="background-image:url( 'https://t.example/d.png' )">t</div>)v",
            R"v(<div style="background-image:url( &quot;routed:https___t_example_d_png&quot; )">t</div>)v"},
        {"<style>p{background:image-set(\"http://t.example/e.png\" 1x)}</style>",
            "<style>p{background:image-set(\"routed:http___t_example_e_png\" 1x)}</style>"},
        {"<style>@font-face{src:url(https://t.example/f.woff)}</style>",
            "<style>@font-face{src:url(\"routed:https___t_example_f_woff\")}</style>"},
        // An escape in the URL is read as the browser reads it.
        {"<style>p{background:url(ht\\74p://t.example/g.png)}</style>",
            "<style>p{background:url(\"routed:http___t_example_g_png\")}</style>"},
        // What loads nothing, or nothing remote, stays as it is.
        {"<style>p{background:url(http://t.example/bad url)}</style>",
            "<style>p{background:url(http://t.example/bad url)}</style>"},
        {"<style>p{content:\"http://t.example/not-a-url\"}</style>", "<style>p{content:\"http://t.example/not-a-url\"}</style>"},
        {R"v(<img src="data:image/gif;base64,R0lG"><a href="https://t.example/" rel="noopener noreferrer">l</a>)v",
            R"v(<img src="data:image/gif;base64,R0lG"><a href="https://t.example/" rel="noopener noreferrer">l</a>)v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // A change can come from either step: the image with a relative source is already gone
        // here, while the style with the same address reaches the routing. An unquoted url( with a
        // blank in it is invalid CSS and loads nothing, so it passes through both.
        const auto sanitized = sanitize_html(c.html, kImages);
        EXPECT_EQ(route_remote_urls(sanitized.html, route), c.expected);
    }
}

TEST(RouteRemoteUrls, RoutesEmbeddedMessagesAsTheyAreShown)
{
    // The sanitised form is what gets routed: cid images embedded, scripts gone, links marked.
    const auto sanitized = sanitize_html(
        R"v(<p onclick="x()">Hi<img src="cid:logo@x"><img src="http://t.example/p.gif"><script>y()</script></p>)v", kImages);
    // Without remote content the comparison below would say little about routing, so the test
    // stops here.
    ASSERT_TRUE(sanitized.has_remote_content);
    EXPECT_EQ(route_remote_urls(sanitized.html, routed),
        R"v(<p>Hi<img src="data:image/png;base64,iVBORw=="><img src="routed:http___t_example_p_gif"></p>)v");
}
