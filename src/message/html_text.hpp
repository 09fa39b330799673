#pragma once

#include <string>
#include <string_view>

namespace qm::message {

// HTML as the plain text a reader sees: markup removed, entities decoded by the HTML parser;
// script, style, template, head and comments dropped with their content; block elements end
// lines (paragraphs, headings, lists, tables and quotes with a blank line around them), table
// cells are separated by a tab, list items carry "- " or their number; white space outside
// preformatted text is collapsed (no-break spaces included) and the result is trimmed.
// Input of any bytes is accepted (ill-formed UTF-8 becomes U+FFFD); the result is UTF-8.
std::string html_to_text(std::string_view html);

} // namespace qm::message
