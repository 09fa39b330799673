/*
 * Parses HTML and renders the tree as plain text. walk visits the nodes in document order with a
 * stack of its own; role_of tells it whether an element is dropped, keeps its white space or
 * breaks lines, and lists, their items, table cells and br are handled in walk itself. It passes
 * all this to a TextWriter, which holds breaks, separators, list markers and indentation back
 * until the next content arrives, so that neighbouring boundaries merge. finish trims the buffer
 * and moves it out, so it comes last and once for a writer; html_to_text then repairs ill-formed
 * UTF-8.
 */
#include "message/html_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/utf8.hpp"
#include "message/gumbo_tree.hpp"

namespace qm::message {

namespace {

enum class Break { None, Line, Paragraph };

struct ElementRole {
    bool dropped = false;  // the element and its content are not shown
    bool preformatted = false;
    Break around = Break::None;
};

// The namespace is tested first because tags are shared: an SVG title is shown as text, an HTML
// title is dropped.
ElementRole role_of(const GumboElement& element)
{
    // Foreign (SVG, MathML) elements are inline text, except their scripts and styles.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) {
        bool drop = element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_STYLE;
        return {drop, false, Break::None};
    }
    switch (element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_IFRAME:
        return {true, false, Break::None};
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
        return {false, true, Break::Paragraph};
    case GUMBO_TAG_TEXTAREA:
        return {false, true, Break::Line};
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DL:
        return {false, false, Break::Paragraph};
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_OPTION:
        return {false, false, Break::Line};
    default:
        return {};
    }
}

bool is_list(const GumboElement& element)
{
    return element.tag_namespace == GUMBO_NAMESPACE_HTML
        && (element.tag == GUMBO_TAG_UL || element.tag == GUMBO_TAG_OL || element.tag == GUMBO_TAG_MENU
            || element.tag == GUMBO_TAG_DIR);
}

bool is_html(const GumboElement& element, GumboTag tag)
{
    return element.tag_namespace == GUMBO_NAMESPACE_HTML && element.tag == tag;
}

// The first number of a list: an ol's start attribute, or 1 where it is missing, no number or too
// large for an int. from_chars stops at the first other character, so "5x" gives 5.
int list_start(const GumboElement& element)
{
    if (!is_html(element, GUMBO_TAG_OL))
        return 1;
    const GumboAttribute* start = gumbo_get_attribute(&element.attributes, "start");
    if (!start || !start->value)
        return 1;
    std::string_view text = start->value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    int value = 1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error != std::errc())
        return 1;
    // With the cap on the counter in walk, this keeps the numbering clear of integer overflow.
    return std::clamp(value, -1000000, 1000000);
}

// Builds the text: words are appended with one pending separator or line break between them,
// so that runs of white space and of block boundaries collapse and nothing leads or trails.
class TextWriter {
public:
    // Takes the stronger of the pending and the new break rather than their sum: the end of a p
    // (2) followed by the start of a div (1) stays at 2, one blank line.
    void line_break(Break kind)
    {
        if (kind == Break::None)
            return;
        m_breaks = std::max(m_breaks, kind == Break::Paragraph ? 2 : 1);
    }

    // <br>: a forced line end that adds to a pending one (an empty line needs two); at most one
    // blank line results.
    void hard_break() { m_breaks = std::min(m_breaks + 1, 2); }

    void space()
    {
        if (m_separator == Separator::None)
            m_separator = Separator::Space;
    }

    // A tab replaces a pending space. The first cell of a row gets none, because begin_content
    // lets the row's line break win; cells without text in between add no further tab.
    void cell()
    {
        m_separator = Separator::Tab;
    }

    // The marker waits for the next content, so when an item is empty the following item's marker
    // takes its place.
    void list_item(std::string marker)
    {
        line_break(Break::Line);
        m_marker = std::move(marker);
    }

    // Depth 1 gives no indentation, depth 2 two spaces, depth 3 four; max covers depth 0, outside
    // lists.
    void set_indent(int depth) { m_indent = std::max(depth - 1, 0) * 2; }

    // Collapsible text: white space (and U+00A0) becomes one separator.
    void text(std::string_view text)
    {
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t ws = white_space_at(text, i);
            if (ws) {
                space();
                i += ws;
                continue;
            }
            std::size_t start = i;
            while (i < text.size() && !white_space_at(text, i))
                ++i;
            word(text.substr(start, i - start));
        }
    }

    // Preformatted text: kept as it is, its line ends included.
    void preformatted(std::string_view text)
    {
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t end = text.find('\n', i);
            if (end == std::string_view::npos)
                end = text.size();
            // A whole line goes out as one word, so the spaces inside it survive.
            if (end > i)
                word(text.substr(i, end - i));
            if (end < text.size()) {
                // Pending breaks must come before this line feed, even where the line is empty.
                begin_content();
                m_out.push_back('\n');
                m_line_start = true;
            }
            i = end + 1;
        }
    }

    std::string finish()
    {
        // In a text of white space alone the first trim leaves an empty string, on which erase(0,
        // npos) does nothing; otherwise the position found is the number of bytes to erase.
        std::size_t end = m_out.find_last_not_of(" \t\n");
        m_out.resize(end == std::string::npos ? 0 : end + 1);
        m_out.erase(0, m_out.find_first_not_of(" \t\n"));
        return std::move(m_out);
    }

private:
    enum class Separator { None, Space, Tab };

    static std::size_t white_space_at(std::string_view text, std::size_t i)
    {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')
            return 1;
        if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0')
            return 2;
        return 0;
    }

    // Writes what is pending before the next content: the line breaks (never at the start), or
    // the separator (never at a line start), then a new line's indentation and list marker.
    void begin_content()
    {
        // After "a" a pending 2 writes two line feeds; after preformatted text that already ends
        // in a blank line it writes nothing. Where a break is pending, the separator is discarded
        // with it.
        if (m_breaks > 0 && !m_out.empty()) {
            if (!m_line_start)
                m_out.push_back('\n');
            if (m_breaks == 2 && !ends_with_blank_line())
                m_out.push_back('\n');
            m_line_start = true;
        } else if (m_separator != Separator::None && !m_line_start) {
            m_out.push_back(m_separator == Separator::Tab ? '\t' : ' ');
        }
        // Cleared even when nothing was written, which is how breaks and spaces before the first
        // content vanish.
        m_breaks = 0;
        m_separator = Separator::None;
        if (m_line_start) {
            m_out.append(static_cast<std::size_t>(m_indent), ' ');
            m_out.append(m_marker);
            m_marker.clear();
        }
    }

    bool ends_with_blank_line() const { return m_out.size() >= 2 && m_out.ends_with("\n\n"); }

    void word(std::string_view word)
    {
        begin_content();
        m_out.append(word);
        m_line_start = false;
    }

    std::string m_out;
    int m_breaks = 0;
    Separator m_separator = Separator::None;
    bool m_line_start = true;
    int m_indent = 0;
    std::string m_marker;
};

struct ListState {
    bool ordered = false;
    int next = 1;
};

void walk(const GumboNode* root, TextWriter& out)
{
    struct Frame {
        const GumboNode* node;
        unsigned next_child = 0;
        ElementRole role{};
        bool list = false;
    };
    std::vector<Frame> stack;
    std::vector<ListState> lists;
    // A count and not a flag, since such elements nest: white space collapses again once the
    // outermost is left.
    int preformatted = 0;

    // Pushes a frame just for nodes whose children are to be visited; leave runs for those alone.
    // A dropped element returns early, which skips its whole subtree.
    auto enter = [&](const GumboNode* node) {
        switch (node->type) {
        case GUMBO_NODE_DOCUMENT:
            stack.push_back({node});
            return;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
            if (preformatted > 0)
                out.preformatted(node->v.text.text);
            else
                out.text(node->v.text.text);
            return;
        case GUMBO_NODE_ELEMENT: {
            const GumboElement& element = node->v.element;
            ElementRole role = role_of(element);
            if (role.dropped)
                return;
            if (is_html(element, GUMBO_TAG_BR)) {
                out.hard_break();
                return;
            }
            if (is_html(element, GUMBO_TAG_TD) || is_html(element, GUMBO_TAG_TH))
                out.cell();
            out.line_break(role.around);
            Frame frame{node, 0, role, false};
            if (is_list(element)) {
                // Tested before the push here and after the pop in leave, so both ends of an
                // outermost list get a blank line and those of a nested one a line end.
                out.line_break(lists.empty() ? Break::Paragraph : Break::Line);
                lists.push_back({is_html(element, GUMBO_TAG_OL), list_start(element)});
                out.set_indent(static_cast<int>(lists.size()));
                frame.list = true;
            } else if (is_html(element, GUMBO_TAG_LI)) {
                if (lists.empty()) {
                    out.list_item("- ");
                } else if (lists.back().ordered) {
                    // The number is used, then advanced: start="3" gives "3. " and then "4. ".
                    out.list_item(std::to_string(lists.back().next) + ". ");
                    lists.back().next = std::min(lists.back().next + 1, 1000000);
                } else {
                    out.list_item("- ");
                }
            }
            if (role.preformatted)
                ++preformatted;
            stack.push_back(frame);
            return;
        }
        case GUMBO_NODE_COMMENT:
        case GUMBO_NODE_TEMPLATE:
            return;
        }
    };

    // Undoes what enter set up. The list is popped first, so that indentation and break follow
    // from the lists still open.
    auto leave = [&](const Frame& frame) {
        if (frame.node->type != GUMBO_NODE_ELEMENT)
            return;
        if (frame.role.preformatted)
            --preformatted;
        if (frame.list) {
            lists.pop_back();
            out.set_indent(static_cast<int>(lists.size()));
            out.line_break(lists.empty() ? Break::Paragraph : Break::Line);
        }
        out.line_break(frame.role.around);
    };

    enter(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& children
            = top.node->type == GUMBO_NODE_DOCUMENT ? top.node->v.document.children : top.node->v.element.children;
        if (top.next_child < children.length) {
            // enter may push and so move the frames; `top` is not used after it, and the index has
            // already advanced.
            const auto* child = static_cast<const GumboNode*>(children.data[top.next_child++]);
            enter(child);
            continue;
        }
        // Copied, since pop_back destroys the frame that `top` refers to.
        Frame done = top;
        stack.pop_back();
        leave(done);
    }
}

} // namespace

std::string html_to_text(std::string_view html)
{
    GumboTree tree(html, GumboTree::Mode::Document);
    if (!tree.root())
        return {};
    TextWriter writer;
    walk(tree.root(), writer);
    std::string text = writer.finish();
    // The text is stored and searched as UTF-8, whatever the parser hands back.
    if (!is_valid_utf8(text))
        text = repair_utf8(text);
    return text;
}

} // namespace qm::message
