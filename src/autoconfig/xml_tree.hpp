#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::autoconfig {

// A parsed XML document as a flat array of nodes in document order, linked by index, so that it
// can be walked without recursion however deep it nests.
struct XmlNode {
    enum class Kind { Element, Text, Other }; // Other: a comment or processing instruction
    static constexpr std::uint32_t kNone = UINT32_MAX;

    Kind kind = Kind::Other;
    std::string name; // Element: the local name, namespace dropped
    std::optional<std::string> type; // Element: the attribute "type" without a namespace
    std::string text; // Text: adjacent character data merged into one node
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
};

struct XmlTree {
    std::vector<XmlNode> nodes; // nodes[0] is the root element
};

// Parses well-formed UTF-8 XML with namespaces (the encoding declaration is not followed: the
// caller has checked the text is UTF-8). A document type declaration, and every well-formedness
// or namespace fault (an undeclared prefix), give none; with no DTD no entity can be declared.
std::optional<XmlTree> parse_xml(std::string_view text);

} // namespace qm::autoconfig
