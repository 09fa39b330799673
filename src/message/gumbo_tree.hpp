#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace qm::message {

// An HTML tree parsed by Gumbo. Every node is allocated in an arena that is freed in one loop
// when the tree goes: Gumbo's own recursive free overflows the stack on deeply nested input.
// Numeric character references past U+10FFFF are read as U+FFFD (see cap_numeric_references).
class GumboTree {
public:
    enum class Mode {
        Document,     // a whole document, as a top-level page parses it
        BodyFragment, // a fragment in the context of a body element of a no-quirks document
    };

    GumboTree(std::string_view html, Mode mode);
    ~GumboTree();
    GumboTree(const GumboTree&) = delete;
    GumboTree& operator=(const GumboTree&) = delete;

    // The document node; for a fragment, its html element, whose children are the fragment's
    // nodes. Null when Gumbo gave nothing. (transfer none) valid while the tree lives.
    const GumboNode* root() const { return m_root; }

private:
    class Arena;
    std::string m_source; // Gumbo's original-text pieces point into it
    std::unique_ptr<Arena> m_arena;
    const GumboNode* m_root = nullptr;
};

// Gumbo adds up a numeric character reference in a 32-bit integer, so a long one wraps around and
// can land on an ordinary character. Such references are rewritten as U+FFFD, which is what they
// mean; none when the text has none.
std::optional<std::string> cap_numeric_references(std::string_view html);

// The element's tag name in lower case: Gumbo's normalised name, or for an unknown tag its
// source spelling.
std::string element_name(const GumboElement& element);

// The children of an element, template or document node.
const GumboVector& node_children(const GumboNode* node);

} // namespace qm::message
