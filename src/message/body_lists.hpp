#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeObject GMimeObject;

namespace qm::message {

class ParsedMessage;

struct BodyPart {
    GMimeObject* part = nullptr; // (transfer none) owned by the ParsedMessage
    std::string mime_type;       // lower-cased "type/subtype"

    bool operator==(const BodyPart&) const = default;
};

// Which parts of a message are its text to show and which are attachments, by the
// textBody/htmlBody/attachments algorithm of RFC 8621 §4.1.4:
// - text_body: text/plain, text/html and inline image/audio/video parts to show in order,
//   preferring text/plain where multipart/alternative offers both (an HTML-only message lists
//   its HTML part here);
// - html_body: the same, preferring text/html;
// - attachments: every other leaf, every attached message (message/rfc822 is never a body),
//   and inline media that one of the two bodies does not show.
// A part marked "attachment" is never a body; a named text part is a body only as the first
// part of its multipart; in multipart/related only the first part is a body.
struct BodyLists {
    std::vector<BodyPart> text_body;
    std::vector<BodyPart> html_body;
    std::vector<BodyPart> attachments;
};

// Multiparts nested deeper than this are listed as attachments rather than descended into.
inline constexpr int kMaxMultipartDepth = 64;

BodyLists body_lists(const ParsedMessage& message);

// A body part as plain text: a text/plain part's decoded text, a text/html part converted by
// html_to_text; nothing for any other kind of part.
std::optional<std::string> plain_text(const BodyPart& part);

// The message's body text for search: plain_text of the first text-body part, or the empty text
// when there is none or it is neither text nor HTML.
std::string body_text(const ParsedMessage& message);

// The search text of a raw message's body: search_text of [body_text], the empty text when the
// bytes cannot be parsed.
std::string body_search_text(std::string_view raw);

} // namespace qm::message
