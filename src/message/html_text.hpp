#pragma once

#include <string>
#include <string_view>

namespace qm::message {

// HTML as the plain text a reader sees: markup removed, entities decoded by the HTML parser;
// script, style, template, head and comments dropped with their content (noscript content stays:
// no script ever runs in the reader); block elements end lines, paragraphs, headings, quotes,
// preformatted text and outermost lists with a blank line around them; table rows end lines and
// cells are separated by a tab; list items carry "- " or their number, nested ones indented.
// White space outside preformatted text collapses (no-break spaces included), at most one blank
// line separates blocks, and the result is trimmed. Any bytes are accepted (ill-formed UTF-8
// becomes U+FFFD); the result is UTF-8. Elements of SVG and MathML count as inline text.
std::string html_to_text(std::string_view html);

} // namespace qm::message
