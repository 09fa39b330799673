// Arbitrary bytes as a message's HTML through the sanitiser. What comes out must be UTF-8, a fixed
// point of the sanitiser, and, parsed as the reader's frame parses it, hold only what the policy
// allows and serialise back to the same bytes.

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "message/gumbo_tree.hpp"
#include "message/html_sanitize.hpp"
#include "message/html_serialize.hpp"

using namespace qm::message;

namespace {

// Looks at direct children only and returns the first match, or null when there is none. A
// template has a node type of its own in Gumbo and is never matched.
const GumboNode* child_element(const GumboNode* parent, GumboTag tag)
{
    const GumboVector& children = node_children(parent);
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == tag)
            return child;
    }
    return nullptr;
}

// Visits every node below root and aborts at the first one outside the policy. The pending nodes
// are kept in a vector instead of on the call stack, so deeply nested input cannot exhaust it. The
// root is the frame's own body, not output of the sanitiser, and is therefore spared the element
// and attribute checks. With routed set, a src may also carry the scheme that the route below
// writes.
void check_policy(const GumboNode* root, bool routed = false)
{
    std::vector<const GumboNode*> stack {root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        qm::fuzz::check(node->type != GUMBO_NODE_COMMENT && node->type != GUMBO_NODE_CDATA, "no comment or CDATA");
        // Text and whitespace end here, having neither attributes nor children. Templates go on,
        // so that they are judged by name like any other element.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node != root)
            continue;
        if (node != root) {
            const GumboElement& element = node->v.element;
            const std::string name = element_name(element);
            // The namespace is tested as well as the name, because an element inside svg or math
            // can share its name with an allowed HTML one.
            qm::fuzz::check(element.tag_namespace == GUMBO_NAMESPACE_HTML && is_allowed_element(name), "allowed element");
            bool rel = false;
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                const std::string_view attribute_name = attribute->name;
                // The rel of a link must have one exact value, so it is handled before the general
                // attribute list. A rel on any other element goes through that list.
                if (name == "a" && attribute_name == "rel") {
                    qm::fuzz::check(std::string_view(attribute->value) == "noopener noreferrer", "rel of a link");
                    rel = true;
                    continue;
                }
                qm::fuzz::check(is_allowed_attribute(name, attribute_name), "allowed attribute");
                if (attribute_name == "href" || attribute_name == "src") {
                    // Only src gets this exception: an href with the routed scheme still has to
                    // pass is_allowed_url.
                    const bool routed_src = routed && attribute_name == "src"
                        && std::string_view(attribute->value).starts_with("quillmere-remote:");
                    qm::fuzz::check(routed_src || is_allowed_url(attribute->value), "allowed scheme");
                }
            }
            // This holds for a link without an href too.
            qm::fuzz::check(name != "a" || rel, "every link has rel");
        }
        const GumboVector& children = node_children(node);
        for (unsigned i = 0; i < children.length; ++i)
            stack.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The one entry has a key of a single letter, which arbitrary bytes can easily hit, so lookups
    // that succeed are tested as well as those that miss.
    const InlineImageMap images {{"a", "data:image/png;base64,AA=="}};
    const auto result = sanitize_html(qm::fuzz::bytes_of(data, size), images);
    qm::fuzz::check(qm::is_valid_utf8(result.html), "the output is UTF-8");

    // The second pass gets the same images, so the HTML is the only thing that differs between the
    // two runs.
    const auto again = sanitize_html(result.html, images);
    qm::fuzz::check(again.html == result.html, "sanitising the output changes nothing");
    qm::fuzz::check(again.has_remote_content == result.has_remote_content, "sanitising the output keeps the mark");

    // The reader's frame: a document with a doctype, a head, and the output as its body.
    GumboTree frame("<!DOCTYPE html><html><head></head><body>" + result.html, GumboTree::Mode::Document);
    // A missing root or html element is passed down as null and reported by the check on body. The
    // nodes belong to frame, which has to outlive these pointers.
    const GumboNode* html = frame.root() ? child_element(frame.root(), GUMBO_TAG_HTML) : nullptr;
    const GumboNode* body = html ? child_element(html, GUMBO_TAG_BODY) : nullptr;
    qm::fuzz::check(body != nullptr, "the frame has a body");
    check_policy(body);
    // Shows that the browser-style parse does not rearrange the output. A td without a table, for
    // example, would lose its tag in parsing, and the bytes would no longer match.
    qm::fuzz::check(serialize_children(body) == result.html, "the frame's body serialises to the output");

    // Routed as the desktop view shows it, the output still holds only what the policy allows.
    if (result.has_remote_content) {
        // Replaces a URL by its length, so one of 20 bytes becomes quillmere-remote:20. The result
        // is easy to recognise in check_policy and has no character that needs escaping in an
        // attribute.
        const UrlRoute route = [](std::string_view url) { return "quillmere-remote:" + std::to_string(url.size()); };
        const auto routed = route_remote_urls(result.html, route);
        GumboTree routed_frame("<!DOCTYPE html><html><head></head><body>" + routed, GumboTree::Mode::Document);
        const GumboNode* routed_html = routed_frame.root() ? child_element(routed_frame.root(), GUMBO_TAG_HTML) : nullptr;
        const GumboNode* routed_body = routed_html ? child_element(routed_html, GUMBO_TAG_BODY) : nullptr;
        qm::fuzz::check(routed_body != nullptr, "the routed frame has a body");
        check_policy(routed_body, true);
        // Compared with the routed text, not with result.html, whose URLs have been replaced by
        // now.
        qm::fuzz::check(serialize_children(routed_body) == routed, "the routed frame's body serialises to it");
    }
    return 0;
}
