#include "message/html_sanitize.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "message/css_filter.hpp"
#include "message/gumbo_tree.hpp"
#include "message/html_serialize.hpp"
#include "message/html_text.hpp"

namespace qm::message {

namespace {

// Sorted, for binary search.
constexpr auto kAllowedElements = std::to_array<std::string_view>({"a", "abbr", "acronym", "area", "article",
    "aside", "b", "bdi", "bdo", "blockquote", "br", "caption", "center", "cite", "code", "col", "colgroup", "data", "dd",
    "del", "details", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp",
    "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike", "strong", "style", "sub", "summary", "sup", "table",
    "tbody", "td", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr"});

constexpr auto kGenericAttributes = std::to_array<std::string_view>({"align", "background", "bgcolor", "border",
    "cellpadding", "cellspacing", "color", "dir", "face", "height", "lang", "size", "style", "title", "valign", "width"});

struct ElementAttributes {
    std::string_view element;
    std::initializer_list<std::string_view> attributes;
};

const ElementAttributes kElementAttributes[] = {
    {"a", {"href", "hreflang"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width"}},
    {"ins", {"cite", "datetime"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
};

constexpr auto kAllowedSchemes = std::to_array<std::string_view>({"bitcoin", "cid", "data", "ftp", "ftps", "geo", "http",
    "https", "im", "irc", "ircs", "magnet", "mailto", "mms", "mx", "news", "nntp", "openpgp4fpr", "sip", "sms", "smsto",
    "ssh", "tel", "url", "webcal", "wtai", "xmpp"});

static_assert(std::ranges::is_sorted(kAllowedElements) && std::ranges::is_sorted(kGenericAttributes));

constexpr std::string_view kLinkRel = "noopener noreferrer";

template <std::size_t N>
bool sorted_contains(const std::array<std::string_view, N>& list, std::string_view name)
{
    return std::binary_search(list.begin(), list.end(), name);
}

} // namespace

bool is_allowed_element(std::string_view name) { return sorted_contains(kAllowedElements, name); }

bool is_allowed_attribute(std::string_view element, std::string_view attribute)
{
    if (sorted_contains(kGenericAttributes, attribute))
        return true;
    for (const auto& entry : kElementAttributes)
        if (entry.element == element)
            return std::find(entry.attributes.begin(), entry.attributes.end(), attribute) != entry.attributes.end();
    return false;
}

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string without_tabs_and_line_breaks(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    return out;
}

// The value as the URL parser starts from it: C0 controls and spaces at the ends dropped, tabs
// and line breaks removed everywhere.
std::string browser_url_text(std::string_view value)
{
    while (!value.empty() && is_c0_or_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_c0_or_space(value.back()))
        value.remove_suffix(1);
    return without_tabs_and_line_breaks(value);
}

// The length of the code point at `i` when it is Unicode white space (or, with `c0`, a C0
// control or space), else 0. Ill-formed UTF-8 counts as no white space.
std::size_t white_space_at(std::string_view text, std::size_t i, bool c0)
{
    if (c0 && is_c0_or_space(text[i]))
        return 1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(s, index, static_cast<std::int32_t>(text.size()), c);
    return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(index) - i : 0;
}

std::size_t white_space_before(std::string_view text, std::size_t end, bool c0)
{
    if (c0 && is_c0_or_space(text[end - 1]))
        return 1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<std::int32_t>(end);
    UChar32 c;
    U8_PREV(s, 0, index, c);
    return c >= 0 && u_isUWhiteSpace(c) ? end - static_cast<std::size_t>(index) : 0;
}

// The value the attribute filter compares: Unicode white space trimmed, and read as a browser
// reads a URL (C0 controls at the ends, tabs and line breaks anywhere do not count).
std::string filter_text(std::string_view value)
{
    std::string text = without_tabs_and_line_breaks(value);
    std::string_view view = text;
    while (!view.empty()) {
        std::size_t n = white_space_at(view, 0, true);
        if (!n)
            break;
        view.remove_prefix(n);
    }
    while (!view.empty()) {
        std::size_t n = white_space_before(view, view.size(), true);
        if (!n)
            break;
        view.remove_suffix(n);
    }
    return std::string(view);
}

// Code points the parser reads as U+FFFD when they stand in the input as they are (control
// characters, noncharacters). Written that way from the start, a value means the same on every
// parse; a reference such as "&#1;" would otherwise change meaning between the first parse and the
// frame's.
bool unstable_code_point(UChar32 c)
{
    return (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)
        || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFF) == 0xFFFE || (c & 0xFFFF) == 0xFFFF;
}

// The text with every such code point replaced by U+FFFD: `text` itself when it has none (no
// copy: a pass visits every text and attribute value), else the result, kept in `storage`.
std::string_view stable_view(std::string_view text, std::string& storage)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t copied = 0;
    bool replaced = false;
    for (std::int32_t i = 0; i < length;) {
        if (s[i] < 0x80 && !unstable_code_point(s[i])) {
            ++i;
            continue;
        }
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !unstable_code_point(c))
            continue;
        if (!replaced)
            storage.clear();
        replaced = true;
        storage.append(text, static_cast<std::size_t>(copied), static_cast<std::size_t>(start - copied));
        storage.append("\xEF\xBF\xBD");
        copied = i;
    }
    if (!replaced)
        return text;
    storage.append(text.substr(static_cast<std::size_t>(copied)));
    return storage;
}

std::string stable_text(std::string_view text)
{
    std::string storage;
    return std::string(stable_view(text, storage));
}

bool contains_nocase(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (starts_with_nocase(text.substr(i), needle))
            return true;
    return false;
}

// The text of an HTML style element (its children are text only).
std::string style_text(const GumboNode* style)
{
    std::string out;
    const GumboVector& children = node_children(style);
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
            std::string stable;
            out.append(stable_view(child->v.text.text, stable));
        }
    }
    return out;
}

bool starts_with_line_feed(const GumboNode* element)
{
    const GumboVector& children = element->v.element.children;
    if (children.length == 0)
        return false;
    const auto* first = static_cast<const GumboNode*>(children.data[0]);
    return (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n';
}

void append_attributes(std::string& out, const GumboElement& element, std::string_view name, AttributeFilter& filter)
{
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        const std::string_view attribute_name = attribute->name;
        if (!is_allowed_attribute(name, attribute_name))
            continue;
        std::string stable;
        std::string_view value = stable_view(attribute->value, stable);
        if ((attribute_name == "href" || attribute_name == "src") && !is_allowed_url(value))
            continue;
        auto filtered = filter_attribute(filter, name, attribute_name, value);
        if (filtered.action == FilteredAttribute::Action::Remove)
            continue;
        if (filtered.action == FilteredAttribute::Action::Replace)
            value = filtered.value;
        append_attribute(out, attribute_name, value);
    }
    if (name == "a")
        append_attribute(out, "rel", kLinkRel);
}

// One pass: the tree's allowed elements with their allowed attributes, serialised. Disallowed
// elements leave their content in their place (script goes with its content); foreign (SVG,
// MathML) elements are never allowed, whatever their name; comments and CDATA go.
std::string clean(const GumboNode* root, AttributeFilter& filter)
{
    std::string out;
    if (!root)
        return out;
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;
        std::string end_tag; // empty for an unwrapped element
    };
    std::vector<Frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& children = node_children(top.node);
        if (top.next >= children.length) {
            out.append(top.end_tag);
            stack.pop_back();
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(children.data[top.next++]);
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
            std::string stable;
            append_escaped_text(out, stable_view(node->v.text.text, stable));
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        const GumboElement& element = node->v.element;
        const std::string name = element_name(element);
        if (name == "script")
            continue;
        const bool allowed = element.tag_namespace == GUMBO_NAMESPACE_HTML && is_allowed_element(name);
        if (!allowed) {
            stack.push_back({node});
            continue;
        }
        if (name == "style") {
            // Written as it is, so its text must not end the element early.
            auto css = filter_css(style_text(node), filter.route);
            if (contains_nocase(css.css, "</style"))
                continue;
            filter.remote = filter.remote || css.remote;
            out.append("<style");
            append_attributes(out, element, name, filter);
            out.append(">").append(css.css).append("</style>");
            continue;
        }
        out.push_back('<');
        out.append(name);
        append_attributes(out, element, name, filter);
        out.push_back('>');
        if (is_void_element(name))
            continue;
        // The parser drops a line feed right after <pre>.
        if (name == "pre" && starts_with_line_feed(node))
            out.push_back('\n');
        stack.push_back({node, 0, "</" + name + ">"});
    }
    return out;
}

// Whether CSS (or anything) in the cleaned HTML refers to a remote url(...).
bool has_remote_css_url(std::string_view html)
{
    std::string lower(html);
    for (char& c : lower)
        c = ascii_lower(c);
    std::string_view text = lower;
    for (auto at = text.find("url("); at != std::string_view::npos; at = text.find("url(", at + 4)) {
        std::string_view rest = text.substr(at + 4);
        while (!rest.empty()) {
            std::size_t n = rest.front() == '"' || rest.front() == '\'' ? 1 : white_space_at(rest, 0, false);
            if (!n)
                break;
            rest.remove_prefix(n);
        }
        if (is_remote_url(rest) || rest.starts_with("&quot;http") || rest.starts_with("&#39;http"))
            return true;
    }
    return false;
}

} // namespace

bool is_remote_url(std::string_view text)
{
    return starts_with_nocase(text, "http:") || starts_with_nocase(text, "https:") || text.starts_with("//");
}

bool is_allowed_url(std::string_view value)
{
    const std::string url = browser_url_text(value);
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (url.empty() || !is_alpha(url[0]))
        return false;
    std::size_t i = 1;
    while (i < url.size() && (is_alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    if (i == url.size() || url[i] != ':')
        return false;
    std::string scheme = url.substr(0, i);
    for (char& c : scheme)
        c = ascii_lower(c);
    return std::find(kAllowedSchemes.begin(), kAllowedSchemes.end(), scheme) != kAllowedSchemes.end();
}

FilteredAttribute filter_attribute(
    AttributeFilter& filter, std::string_view element, std::string_view attribute, std::string_view value)
{
    using Action = FilteredAttribute::Action;
    if (attribute == "src" || attribute == "background") {
        const std::string v = filter_text(value);
        if (starts_with_nocase(v, "cid:")) {
            auto image = filter.images.find(std::string_view(v).substr(4));
            if (image != filter.images.end() && !filter.embed) {
                filter.kept_cid = true;
                return {Action::Keep, {}};
            }
            if (image == filter.images.end() || image->second.size() > filter.image_budget)
                return {Action::Remove, {}};
            filter.image_budget -= image->second.size();
            return {Action::Replace, image->second};
        }
        if (starts_with_nocase(v, "data:") && !starts_with_nocase(v, "data:image/"))
            return {Action::Remove, {}};
        if (is_remote_url(v)) {
            filter.remote = true;
            if (filter.route)
                return {Action::Replace, (*filter.route)(v)};
        }
        return {Action::Keep, {}};
    }
    if (attribute == "style") {
        auto css = filter_css(value, filter.route);
        filter.remote = filter.remote || css.remote;
        if (css.css != value)
            return {Action::Replace, std::move(css.css)};
        return {Action::Keep, {}};
    }
    if (attribute == "href" && element == "a") {
        const std::string v = filter_text(value);
        if (starts_with_nocase(v, "data:") || starts_with_nocase(v, "cid:"))
            return {Action::Remove, {}};
    }
    return {Action::Keep, {}};
}

SanitizedHtml sanitize_html(std::string_view html, const InlineImageMap& images, std::size_t image_budget)
{
    // The shape is settled with the cid references as they are: an embedded image is a long
    // attribute value every further parse would read again. Attribute values of src and
    // background play no part in how the parser builds the tree, so the images are put in by one
    // last pass over the settled tree, which changes nothing else.
    AttributeFilter filter {images, image_budget};
    filter.embed = false;
    std::string cleaned;
    auto tree = std::make_unique<GumboTree>(html, GumboTree::Mode::BodyFragment);
    cleaned = clean(tree->root(), filter);
    // Unwrapping can leave shapes the parser never builds (a p inside a p, table rows outside a
    // table); the browser would make another tree of them. Clean what it would see until that
    // changes nothing. The pass that changes nothing saw exactly the result, so its remote flag
    // is the result's.
    bool stable = false;
    for (int parse = 2; parse <= 3 && !stable; ++parse) {
        filter.remote = false;
        filter.kept_cid = false;
        tree = std::make_unique<GumboTree>(cleaned, GumboTree::Mode::BodyFragment);
        std::string again = clean(tree->root(), filter);
        stable = again == cleaned;
        cleaned = std::move(again);
    }
    if (!stable) {
        filter.remote = false;
        cleaned = "<pre>";
        append_escaped_text(cleaned, stable_text(html_to_text(html)));
        cleaned += "</pre>";
    } else if (filter.kept_cid) {
        const bool remote = filter.remote;
        filter.embed = true;
        cleaned = clean(tree->root(), filter);
        filter.remote = remote;
    }
    tree.reset();
    if (!is_valid_utf8(cleaned))
        cleaned = repair_utf8(cleaned);
    const bool remote = filter.remote || has_remote_css_url(cleaned);
    return {std::move(cleaned), remote};
}

std::string route_remote_urls(std::string_view sanitized_html, const UrlRoute& route)
{
    // The sanitised HTML is a fixed point of one clean pass: cleaned again with the route, only
    // the routed values differ, and none of them changes the tree's shape. Its images are already
    // embedded, so none is needed here.
    const InlineImageMap no_images;
    AttributeFilter filter {no_images};
    filter.route = &route;
    GumboTree tree(sanitized_html, GumboTree::Mode::BodyFragment);
    return clean(tree.root(), filter);
}

} // namespace qm::message
