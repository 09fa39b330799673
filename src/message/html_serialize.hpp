#pragma once

#include <string>
#include <string_view>

#include "message/gumbo_tree.hpp"

// HTML serialisation as browsers do it for innerHTML, so that what this program writes parses
// back into the tree it came from.
namespace qm::message {

// Elements that have no end tag and no content.
bool is_void_element(std::string_view name);

// HTML elements whose text is written as it is, without character references.
bool is_raw_text_element(std::string_view name);

// Text content: "&", "<", ">" and U+00A0 as character references.
void append_escaped_text(std::string& out, std::string_view text);

// A double-quoted attribute's value: "&", '"', "<", ">" and U+00A0 as character references.
void append_escaped_attribute(std::string& out, std::string_view value);

// " name=\"value\"", escaped.
void append_attribute(std::string& out, std::string_view name, std::string_view value);

// The children of an element, template or document node, serialised: every element with its
// attributes (in tree order, values double-quoted) and an end tag unless it is void; text escaped
// except inside raw-text elements; comments kept; a pre, textarea or listing whose text starts
// with a line feed gets one more, which the parser drops again.
std::string serialize_children(const GumboNode* node);

} // namespace qm::message
