/*
 * Turns a Gumbo tree back into HTML text. serialize_children walks the tree depth first with a
 * stack of its own, so deep nesting costs heap and not call stack; an element's start tag is
 * written when it is reached, its end tag when its children run out. Text and attribute values go
 * through one escaping routine, compiled once for each of the two. Whether an element is void or
 * holds raw text is decided by name, and just for the HTML namespace, since the parser gives those
 * names no such meaning in SVG or MathML.
 */
#include "message/html_serialize.hpp"

#include <array>
#include <vector>

namespace qm::message {

namespace {

// Compares exactly, so names must come in lower case.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    for (auto candidate : names)
        if (name == candidate)
            return true;
    return false;
}

// The bytes that may start a reference: the rest is copied in runs.
template <bool Attribute>
constexpr auto kMayEscape = [] {
    std::array<bool, 256> table {};
    // 0xC2 starts U+00A0 in UTF-8 (C2 A0) but also other characters, such as C2 A9, so a hit in
    // the table is just a candidate.
    for (const unsigned char c : {'&', '<', '>', '\xC2'})
        table[c] = true;
    table['"'] = Attribute;
    return table;
}();

template <bool Attribute>
void append_escaped(std::string& out, std::string_view text)
{
    // Everything before `copied` has been written. For "a<b" the stop at index 1 appends "a" and
    // "&lt;" and sets `copied` to 2; the last append adds "b".
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (i < text.size() && !kMayEscape<Attribute>[static_cast<unsigned char>(text[i])])
            ++i;
        if (i == text.size())
            break;
        const char c = text[i];
        std::string_view reference;
        std::size_t length = 1;
        if (c == '&')
            reference = "&amp;";
        else if (c == '<')
            reference = "&lt;";
        else if (c == '>')
            reference = "&gt;";
        else if (Attribute && c == '"')
            reference = "&quot;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0')
            reference = "&nbsp;", length = 2;
        else
            continue;
        out.append(text, copied, i - copied);
        out.append(reference);
        // The loop's own ++i steps over one byte, so a two-byte U+00A0 needs one more step here.
        i += length - 1;
        copied = i + 1;
    }
    out.append(text.substr(copied));
}

bool starts_with_line_feed(const GumboNode* element)
{
    const GumboVector& children = element->v.element.children;
    if (children.length == 0)
        return false;
    const auto* first = static_cast<const GumboNode*>(children.data[0]);
    return (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text
        && first->v.text.text[0] == '\n';
}

} // namespace

// A void name missing here would get an end tag, and a parser reads "</br>" as a second br.
bool is_void_element(std::string_view name)
{
    return one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                            "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool is_raw_text_element(std::string_view name)
{
    return one_of(name, {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

void append_escaped_text(std::string& out, std::string_view text) { append_escaped<false>(out, text); }

void append_escaped_attribute(std::string& out, std::string_view value) { append_escaped<true>(out, value); }

void append_attribute(std::string& out, std::string_view name, std::string_view value)
{
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    append_escaped_attribute(out, value);
    out.push_back('"');
}

std::string serialize_children(const GumboNode* root)
{
    std::string out;
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;
        std::string end_tag; // empty for the root
        bool raw = false;
    };
    std::vector<Frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
        // `top` refers into the vector, so the push_back below invalidates it; nothing may use it
        // after that.
        Frame& top = stack.back();
        const GumboVector& children = node_children(top.node);
        if (top.next >= children.length) {
            out.append(top.end_tag);
            stack.pop_back();
            continue;
        }
        // The index moves on before the child is pushed, so the parent resumes with the next
        // sibling.
        const auto* node = static_cast<const GumboNode*>(children.data[top.next++]);
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
            if (top.raw)
                out.append(node->v.text.text);
            else
                append_escaped_text(out, node->v.text.text);
            break;
        case GUMBO_NODE_CDATA:
            out.append("<![CDATA[").append(node->v.text.text).append("]]>");
            break;
        case GUMBO_NODE_COMMENT:
            out.append("<!--").append(node->v.text.text).append("-->");
            break;
        case GUMBO_NODE_DOCUMENT:
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& element = node->v.element;
            const std::string name = element_name(element);
            out.push_back('<');
            out.append(name);
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                append_attribute(out, attribute->name, attribute->value);
            }
            out.push_back('>');
            // The text of an SVG style element is escaped, because the parser decodes references
            // there, unlike in an HTML one.
            const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
            if (html && is_void_element(name))
                break;
            if (html && (name == "pre" || name == "textarea" || name == "listing") && starts_with_line_feed(node))
                out.push_back('\n');
            stack.push_back({node, 0, "</" + name + ">", html && is_raw_text_element(name)});
            break;
        }
        }
    }
    return out;
}

} // namespace qm::message
