/*
 * Turns expat's callbacks into the flat node array. parse_xml hands the parser a Builder as user
 * data, and the handlers append nodes through Builder::add, while the stack of open elements tells
 * which parent each node belongs to. A refusal, a parse failure or an empty tree drops whatever
 * was built so far.
 */
#include "autoconfig/xml_tree.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include <expat.h>

namespace qm::autoconfig {
namespace {

// Between a namespace URI and the local name in expat's names; no name holds a blank.
constexpr char kNamespaceSeparator = ' ';

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

struct Builder {
    XML_Parser parser = nullptr;
    XmlTree tree;
    std::vector<std::uint32_t> open; // the elements not yet closed, innermost last
    std::vector<std::uint32_t> last_child; // per node: its last child so far
    bool refused = false;

    // Appends the node and links it from its parent, or from the parent's last child so far. With
    // root a holding b and c, b (1) becomes first_child of a (0), then c (2) becomes next_sibling
    // of b. last_child grows in step with tree.nodes, so one index serves both.
    std::uint32_t add(XmlNode node)
    {
        auto index = static_cast<std::uint32_t>(tree.nodes.size());
        if (!open.empty()) {
            std::uint32_t parent = open.back();
            if (last_child[parent] == XmlNode::kNone)
                tree.nodes[parent].first_child = index;
            else
                tree.nodes[last_child[parent]].next_sibling = index;
            last_child[parent] = index;
        }
        tree.nodes.push_back(std::move(node));
        last_child.push_back(XmlNode::kNone);
        return index;
    }
};

std::string_view local_name(const XML_Char* name)
{
    std::string_view full(name);
    std::size_t separator = full.rfind(kNamespaceSeparator);
    return separator == std::string_view::npos ? full : full.substr(separator + 1);
}

void on_start(void* user, const XML_Char* name, const XML_Char** attributes)
{
    auto* b = static_cast<Builder*>(user);
    XmlNode node {.kind = XmlNode::Kind::Element, .name = std::string(local_name(name))};
    // The array alternates names and values and ends with a null. A "type" inside a namespace
    // arrives with its URI in front, so it does not match.
    for (const XML_Char** a = attributes; *a; a += 2) {
        if (std::strcmp(a[0], "type") == 0)
            node.type = a[1];
    }
    b->open.push_back(b->add(std::move(node)));
}

void on_end(void* user, const XML_Char*)
{
    static_cast<Builder*>(user)->open.pop_back();
}

void on_text(void* user, const XML_Char* data, int length)
{
    auto* b = static_cast<Builder*>(user);
    // Text outside the root element is white space only; it is no part of the tree.
    if (b->open.empty())
        return;
    // expat splits text at entity references, CDATA sections and buffer ends.
    std::uint32_t last = b->last_child[b->open.back()];
    if (last != XmlNode::kNone && b->tree.nodes[last].kind == XmlNode::Kind::Text) {
        b->tree.nodes[last].text.append(data, static_cast<std::size_t>(length));
        return;
    }
    b->add({.kind = XmlNode::Kind::Text, .text = std::string(data, static_cast<std::size_t>(length))});
}

// Outside the root these are dropped, so nodes[0] stays the root. Inside, the node keeps the text
// before and after it from merging.
void on_other(Builder* b)
{
    if (!b->open.empty())
        b->add({.kind = XmlNode::Kind::Other});
}

void on_comment(void* user, const XML_Char*) { on_other(static_cast<Builder*>(user)); }
void on_instruction(void* user, const XML_Char*, const XML_Char*) { on_other(static_cast<Builder*>(user)); }

void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    auto* b = static_cast<Builder*>(user);
    b->refused = true;
    // XML_FALSE makes the stop final: XML_Parse then returns an error instead of a suspended
    // state.
    XML_StopParser(b->parser, XML_FALSE);
}

} // namespace

std::optional<XmlTree> parse_xml(std::string_view text)
{
    // XML_Parse takes the length as an int, so a longer text would not survive the cast below.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
    if (!parser)
        return std::nullopt;
    Builder builder;
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetCommentHandler(parser.get(), on_comment);
    XML_SetProcessingInstructionHandler(parser.get(), on_instruction);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    // XML_TRUE marks this as the last piece, so a document cut off before its root closes is an
    // error.
    XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (status != XML_STATUS_OK || builder.refused || builder.tree.nodes.empty())
        return std::nullopt;
    return std::move(builder.tree);
}

} // namespace qm::autoconfig
