#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "message/css_filter.hpp"

// The cleaning of a message's HTML before the page shows it: the only elements, attributes and
// URL schemes that survive are those of a fixed list, inline images referenced by Content-ID are
// embedded as data URLs, and whatever could still load from the network is reported. This is the
// security boundary of the reader; the frame's content security policy is only a second line.
namespace qm::message {

// Content-ID (without angle brackets) → "data:{type};base64,{content}".
using InlineImageMap = std::map<std::string, std::string, std::less<>>;

struct SanitizedHtml {
    std::string html;
    bool has_remote_content = false;

    bool operator==(const SanitizedHtml&) const = default;
};

// Parses `html` as the reader's frame will (a fragment in a body of a no-quirks document), keeps
// what the policy allows (style elements and attributes without their @import rules) and
// serialises it. The result parses back into the same tree: where the
// parser would build another one (unwrapping leaves shapes it never makes itself), the result is
// cleaned again, up to three parses in all; failing that it is the part's plain text in a pre.
// `image_budget` caps the bytes of data URLs embedded; a cid reference beyond it is removed like
// an unknown one. Never fails; the result is UTF-8.
SanitizedHtml sanitize_html(std::string_view html, const InlineImageMap& images,
    std::size_t image_budget = std::numeric_limits<std::size_t>::max());

// The sanitised HTML (a result of sanitize_html) with each URL that would load from the network,
// in src and background attributes and in CSS, replaced by what `route` makes of it; nothing else
// changes. The reader shows it so, so that what it loads comes through the core.
std::string route_remote_urls(std::string_view sanitized_html, const UrlRoute& route);

// The policy's lists: whether an HTML element may stay, and an attribute on it (names lower-case).
// a elements also carry rel, which the sanitiser sets itself.
bool is_allowed_element(std::string_view name);
bool is_allowed_attribute(std::string_view element, std::string_view attribute);

// "http:", "https:" or "//" at the start, in any ASCII letter case; nothing is trimmed.
bool is_remote_url(std::string_view text);

// Whether an href or src value is an absolute URL with an allowed scheme, read as a browser reads
// it: C0 controls and spaces at the ends are dropped, tabs and line breaks anywhere; no scheme
// (a relative URL) is not allowed.
bool is_allowed_url(std::string_view value);

// The state of one sanitising: the images to embed, what is left of the budget, and whether a
// kept attribute loads something remote. Without `embed`, a "cid:" reference to a known image
// stays as it is (and `kept_cid` is set), for passes that settle the document's shape.
struct AttributeFilter {
    const InlineImageMap& images;
    std::size_t image_budget = std::numeric_limits<std::size_t>::max();
    bool remote = false;
    bool embed = true;
    bool kept_cid = false;
    // When set, remote URLs that are kept become what it makes of them.
    const UrlRoute* route = nullptr;
};

struct FilteredAttribute {
    enum class Action { Keep, Replace, Remove };
    Action action = Action::Keep;
    std::string value; // the replacement, for Replace

    bool operator==(const FilteredAttribute&) const = default;
};

// Runs on every attribute the lists keep (names lower-case): src and background resolve "cid:"
// from the images (else the attribute goes; see `embed`), lose data URLs other than images and set `remote`
// for remote URLs; a style loses its @import rules and sets `remote` when what is left loads
// something remote (filter_css); an a element's href loses data and cid URLs. The value is compared as a
// browser reads it (white space and C0 controls at the ends and tabs and line breaks anywhere
// ignored), and kept as it came.
FilteredAttribute filter_attribute(
    AttributeFilter& filter, std::string_view element, std::string_view attribute, std::string_view value);

} // namespace qm::message
