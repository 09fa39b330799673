#pragma once

#include <functional>
#include <string>
#include <string_view>

// The CSS of a message's style elements and style attributes, read as a browser tokenises it
// (CSS Syntax Level 3: comments, strings, escapes, url tokens), so that no spelling hides what
// it loads.
namespace qm::message {

struct FilteredCss {
    std::string css;
    // Something left loads from the network: a url() or src(), or a string in image-set() or
    // image(), whose URL is http, https or protocol-relative.
    bool remote = false;

    bool operator==(const FilteredCss&) const = default;
};

// What the reader loads in place of a remote URL (a URL as the document spells it, decoded).
using UrlRoute = std::function<std::string(std::string_view url)>;

// The CSS without its @import rules, each replaced by one space so that nothing around it joins
// into a new token. The reader never loads a style sheet from the network, so no later choice of
// the user could allow one; shown anywhere else it would be fetched at once. Filtering the result
// again changes nothing. With a `route`, each remote URL that would load becomes a quoted string
// of what `route` makes of it (which must need no escaping in a CSS string, or the URL stays).
FilteredCss filter_css(std::string_view css, const UrlRoute* route = nullptr);

} // namespace qm::message
