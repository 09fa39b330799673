// The sanitiser's output as the reader's frame really parses it: each cleaned message goes into a
// sandboxed srcdoc frame under the reader's policy, and a nonce script there reports the tree it
// got. Every element, attribute and URL must be on the policy's lists, no handler may run, and the
// tree must be the one Gumbo builds from the same text, so the browser never sees a shape the
// sanitiser did not check.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/description.hpp"
#include "host/page_view.hpp"
#include "message/gumbo_tree.hpp"
#include "message/html_sanitize.hpp"
#include "support/compress.hpp"
#include "support/env.hpp"
#include "support/fake_ports.hpp"

namespace {

using nlohmann::json;
using namespace qm::message;

// The first group holds markup that parsers tend to nest or end differently: foreign content, raw
// text elements, templates, odd comments and misnested tags. Then come disguised URLs and control
// characters. The handlers at the end post the string 'ran', which the top page files as a stray
// message, and the last input has the link with id j that the probe clicks. A new input needs no
// other change, as the loops and the size check follow this array.
const char* const kInputs[] = {
    R"v(<svg></p><style><a title="</style><img src=x onerror=alert(1)>">)v",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    R"v(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)v",
    "<svg><style>x{}</style><foreignObject><style>a{}</style></foreignObject></svg>",
    "<svg><script>alert(1)</script>t</svg>",
    "<template><tr><td>cell</td></tr></template>after",
    "<table><template><tr><td>a</td></tr></template></table>",
    "<xmp><img src=x></xmp>",
    "<plaintext><b>bold</b>",
    "<iframe><img src=x></iframe><textarea><b></textarea><title>t</title>",
    "<!--><img src=x>-->",
    "<!-- a --!><img src=x>-->",
    "<!DOCTYPE html><svg><![CDATA[<img src=x>]]></svg>ok",
    "<p><button><div>text</div>",
    R"v(<a href="http://a/"><object><a href="http://b/">x</a></object></a>)v",
    "<div><style>a{}</STYLEx>b</style>c</div>",
    "<style>p > a { content: \"&amp;\" }</style>",
    "<p>&nbsp;a&amp;b &lt; \"q\"</p><img alt=\"a&quot;b&nbsp;<>'\">",
    "<pre>\n\nx</pre><pre>\ny</pre>",
    "<p><table><tr><td>x</td></tr></table>",
    "<script>alert(1)</script><custom-tag>kept</custom-tag><p class=a id=b onclick=x>x</p>",
    R"v(<a href="jav&#x09;ascript:alert(1)">a</a><a href="&#x6A;avascript:alert(1)">b</a><a href="javascript&colon;alert(1)">c</a>)v",
    R"v(<a href="mailto:a@b">m</a><a href=" TEL:123">t</a><a href="cid:x">c</a><img src="data:image/png;base64,AA==">)v",
    R"v(<base href="http://evil/"><meta http-equiv="refresh" content="0;url=http://evil"><form action="http://evil"><input name=x></form><img srcset="http://a/x.png 1x">)v",
    R"v(<div style="background:url(&quot;http://x/y.png&quot;)">t</div>)v",
    "<img src=\"&#1;https://x/y.png\"><p title=\"a&#1;\">b&#x7f;\x01" "c</p>",
    // Handlers that would tell the page if they ran.
    R"v(<img src="data:image/png;base64,AA==" onerror="parent.postMessage('ran','*')" onload="parent.postMessage('ran','*')">)v",
    R"v(<svg onload="parent.postMessage('ran','*')"><animate onbegin="parent.postMessage('ran','*')" attributeName=x dur=1s>)v",
    R"v(<details open ontoggle="parent.postMessage('ran','*')"><summary>s</summary></details>)v",
    R"v(<body onload="parent.postMessage('ran','*')"><a href="javascript:parent.postMessage('ran','*')" id=j>j</a>)v",
};

// Must match the constant in the probe, which writes elements of this namespace without a prefix.
const char* const kXhtml = "http://www.w3.org/1999/xhtml";

// Gives the same strings as the DOM's namespaceURI, because the two trees are compared as text.
std::string namespace_uri(GumboNamespaceEnum ns)
{
    switch (ns) {
    case GUMBO_NAMESPACE_HTML:
        return kXhtml;
    case GUMBO_NAMESPACE_SVG:
        return "http://www.w3.org/2000/svg";
    case GUMBO_NAMESPACE_MATHML:
        return "http://www.w3.org/1998/Math/MathML";
    }
    // Not reached for the three namespaces above; it ends the function for a value outside them.
    return "?";
}

// The same canonical tree the frame's probe writes: an element is [namespace name, [[attribute,
// value], ...], children...], adjacent text is one string, anything else is ["#other"].
void append_text(json& children, const std::string& text)
{
    // Parsers may cut one run of text into several nodes. Joining them, as the probe does, makes
    // "a" followed by "b" come out as "ab" on both sides, so only real differences in shape
    // remain.
    if (!children.empty() && children.back().is_string())
        children.back() = children.back().get<std::string>() + text;
    else
        children.push_back(text);
}

json canonical_children(const GumboNode* node);

// A paragraph with the text hi becomes ["p", [], "hi"]. It recurses through canonical_children(),
// so the depth follows that of the document.
json canonical_element(const GumboNode* node)
{
    const GumboElement& element = node->v.element;
    std::string name = element_name(element);
    // Only foreign elements get a prefix, with a space after the namespace. No HTML name contains
    // a space, so check_allowed() can tell the two kinds apart by it.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
        name = namespace_uri(element.tag_namespace) + " " + name;
    // Attributes stay in the parser's order, and the comparison is sensitive to it: the same
    // attributes in another order count as a difference.
    json attributes = json::array();
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        attributes.push_back(json::array({a->name, a->value}));
    }
    json out = json::array({name, attributes});
    // Children are appended directly after the attributes rather than as a nested list, so they
    // start at index 2.
    for (auto& child : canonical_children(node))
        out.push_back(std::move(child));
    return out;
}

json canonical_children(const GumboNode* node)
{
    json children = json::array();
    const GumboVector& nodes = node_children(node);
    for (unsigned i = 0; i < nodes.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(nodes.data[i]);
        // Text, whitespace and CDATA nodes share the `text` member of Gumbo's union, while
        // elements and templates share `element`; reading the wrong one would be undefined.
        switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            append_text(children, child->v.text.text);
            break;
        case GUMBO_NODE_ELEMENT:
        // A template counts as an element with ordinary children. The DOM keeps those children in
        // a separate content fragment, which is why the probe reads `content` for templates.
        case GUMBO_NODE_TEMPLATE:
            children.push_back(canonical_element(child));
            break;
        default:
            // Comments and other kinds leave only a marker. It keeps their position in the tree,
            // and check_allowed() rejects it.
            children.push_back(json::array({"#other"}));
        }
    }
    return children;
}

// Runs in each frame, with the frame's nonce, once the document and its images are done.
const char* const kProbe = R"JS(
(function () {
  var XHTML = "http://www.w3.org/1999/xhtml";
  function kids(node) {
    var out = [];
    var list = node.localName === "template" && node.content ? node.content.childNodes : node.childNodes;
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      if (c.nodeType === 3 || c.nodeType === 4) {
        if (out.length && typeof out[out.length - 1] === "string") out[out.length - 1] += c.data;
        else out.push(c.data);
      } else if (c.nodeType === 1) {
        var name = c.namespaceURI === XHTML ? c.localName : c.namespaceURI + " " + c.localName;
        var attrs = [];
        for (var j = 0; j < c.attributes.length; j++) attrs.push([c.attributes[j].name, c.attributes[j].value]);
        out.push([name, attrs].concat(kids(c)));
      } else {
        out.push(["#other"]);
      }
    }
    return out;
  }
  window.addEventListener("load", function () {
    // Give handlers queued by the load a turn before reporting.
    setTimeout(function () {
      var j = document.getElementById("j");
      if (j) j.click();
      setTimeout(function () { parent.postMessage({ tree: kids(document.body) }, "*"); }, 50);
    }, 0);
  });
})();
)JS";

// `body` is inserted as it is, after the head. The probe is therefore parsed and its load listener
// registered before any message markup, and an unclosed element in the body cannot swallow it.
std::string frame_document(const std::string& body, const std::string& nonce)
{
    // The policy has to come before the script it governs. A nonce in script-src admits the probe
    // and blocks inline handlers and javascript: links, while images can come only from data:
    // URLs.
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'nonce-"
        + nonce
        + "'; style-src 'unsafe-inline'; img-src data:; font-src data:\">"
          "<base target=\"_blank\"><style>html{background:#fff}</style><script nonce=\""
        + nonce + "\">" + kProbe + "</script></head><body>" + body + "</body></html>";
}

// The top page: one frame per document; reports every frame's tree and every other message.
std::string top_page(const json& documents)
{
    std::string data = documents.dump();
    std::string escaped;
    for (char c : data)
        escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
    // The listener is in place before the first frame is added. Sandboxed frames have no usable
    // origin, so a message is matched to its frame by its source window. Only the first tree of
    // each frame counts; a message without a tree goes to `stray` with the frame's index, or -1
    // for an unknown sender. The report goes out 200 ms after the last tree, which leaves time for
    // late messages from handlers.
    return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>\nconst docs = " + escaped + R"JS(;
const b = window.__QUILLMERE__;
const frames = [];
const results = new Array(docs.length).fill(null);
const stray = [];
let left = docs.length;
window.addEventListener("message", (e) => {
  const i = frames.findIndex((f) => f.contentWindow === e.source);
  if (i < 0 || !e.data || typeof e.data !== "object" || !("tree" in e.data)) {
    stray.push([i, String(e.data)]);
    return;
  }
  if (results[i] !== null) return;
  results[i] = e.data.tree;
  if (--left === 0) setTimeout(() => b.invoke("report", { results, stray }), 200);
});
docs.forEach((doc) => {
  const f = document.createElement("iframe");
  f.setAttribute("sandbox", "allow-scripts");
  f.srcdoc = doc;
  frames.push(f);
  document.body.appendChild(f);
});
</script></body></html>)JS";
}

// Every element, attribute and URL in a reported tree; the failures as text.
void check_allowed(const json& node, const std::string& where, std::vector<std::string>& failures)
{
    // Text is a leaf with nothing to check. The node layout read below is the one
    // canonical_element() and the probe write.
    if (node.is_string())
        return;
    const std::string name = node[0].get<std::string>();
    // A space in the name marks an element outside the HTML namespace. The walk stops at a
    // rejected element, so its attributes and children add no further failures.
    if (name == "#other" || name.find(' ') != std::string::npos || !is_allowed_element(name)) {
        failures.push_back(where + ": element " + name);
        return;
    }
    for (const auto& attribute : node[1]) {
        const auto a = attribute[0].get<std::string>();
        const auto value = attribute[1].get<std::string>();
        // `rel` on a link is accepted here in addition to the listed attributes; on any other
        // element it has to be on the list.
        if (!is_allowed_attribute(name, a) && !(name == "a" && a == "rel"))
            failures.push_back(where + ": attribute " + name + "@" + a);
        if ((a == "href" || a == "src") && !is_allowed_url(value))
            failures.push_back(where + ": url " + value);
    }
    // Index 0 is the name and index 1 the attributes.
    for (std::size_t i = 2; i < node.size(); ++i)
        check_allowed(node[i], where, failures);
}

// All inputs go through one page load. The browser's trees come back in a single report, and each
// is then checked twice: against the lists, and against Gumbo's tree of the same text.
TEST(SanitizeInWebKit, FramesParseOnlyWhatThePolicyAllowsAndTheTreeGumboBuilds)
{
    json documents = json::array();
    std::vector<std::string> cleaned;
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
        // Kept for the comparison at the end, so that Gumbo parses exactly the text the frame
        // received.
        cleaned.push_back(sanitize_html(kInputs[i], {}).html);
        // Starting at 10 keeps the suffix at two digits for up to 90 inputs, so each nonce has 32
        // characters and differs from the others: the first ends in 10, the second in 11.
        documents.push_back(frame_document(cleaned.back(), "0123456789abcdef0123456789abcd" + std::to_string(10 + i)));
    }

    qm::test::TempDir dir;
    const auto html = qm::test::brotli_compress(top_page(documents));
    // The test's page takes the place of the app's index.html, so it runs in the real page view
    // with the bridge it needs to call "report".
    const qm::app::EmbeddedFile files[] = {{"/index.html", html}};
    const auto description = qm::app::describe_app(files);
    qm::test::FakePorts ports;
    json report;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    qm::host::PageView::Hooks hooks {
        .app = ports.make_app({"test"}),
        .invoke =
            [&](qm::commands::Invocation& call) {
                // The page built above invokes nothing but "report"; other commands are left
                // unanswered.
                if (call.command != "report")
                    return false;
                // Copied into the test's own variable, because the checks run after the loop has
                // ended and the window is gone.
                report = call.args;
                call.respond.ok(nullptr);
                g_main_loop_quit(loop);
                return true;
            },
        .set_title = [](const std::string&) {},
        .open_url = [](const std::string&) { return std::string(); },
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    qm::host::PageView view(description, description.windows.front(), std::move(hooks), dir.path() / "data", dir.path() / "cache");
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    view.load("index.html");
    // Bounds the wait when a frame never reports. `report` then stays null, which the is_object()
    // check turns into a readable failure.
    guint timeout = g_timeout_add_seconds(120, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_source_remove(timeout);
    gtk_widget_destroy(window);
    g_main_loop_unref(loop);

    ASSERT_TRUE(report.is_object()) << "the page never reported";
    EXPECT_EQ(report["stray"], json::array()) << "a handler ran or a frame sent something else";
    const json& results = report["results"];
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(results.size(), std::size(kInputs));
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
        SCOPED_TRACE(std::string("input: ") + kInputs[i] + "\ncleaned: " + cleaned[i]);
        std::vector<std::string> failures;
        // Each result is the list of the body's children, not a node, so check_allowed() is called
        // on its entries.
        for (const auto& node : results[i])
            check_allowed(node, "frame " + std::to_string(i), failures);
        EXPECT_EQ(failures, std::vector<std::string> {});
        // Parsed as the content of a body, because that is where frame_document() puts the same
        // text.
        GumboTree tree(cleaned[i], GumboTree::Mode::BodyFragment);
        ASSERT_NE(tree.root(), nullptr);
        // Compared as dumped text, so a failure prints both trees in full.
        EXPECT_EQ(results[i].dump(), canonical_children(tree.root()).dump());
    }
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Unlike gtk_init(), this returns false when no display can be opened, so the run ends with a
    // message and exit code 1. It must precede the tests, which create widgets.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
