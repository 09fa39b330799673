#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/body_lists.hpp"

typedef struct _GMimeObject GMimeObject;

// Which parts of a message the reader lists as attachments or embeds as inline images, and what
// each of them holds: the view, the attachment commands and forwarding read them alike.
namespace qm::message {

// One part that the view treats as an attachment, or as an inline image when it has a cid.
struct AttachmentPart {
    GMimeObject* part = nullptr; // (transfer none) owned by the ParsedMessage
    std::string mime_type;       // part_mime_type
    std::optional<std::string> inline_cid; // inline_image_cid
    // The boundaries of the multiparts around the part, outermost first: where an attached
    // message's bytes end.
    std::vector<std::string> boundaries;
};

// How the view uses a message's parts.
struct ViewParts {
    std::optional<BodyPart> html; // the first HTML-body part, when it is text/html
    std::optional<BodyPart> text; // the first text-body part, when it is text/plain or text/html
    // In tree order, each once: the body lists' attachments and every body-list part that is
    // neither of the two above (inline media of a multipart/mixed is listed only as a body).
    std::vector<AttachmentPart> attachments;
};

ViewParts view_parts(const ParsedMessage& message);

// The attachments a view lists, in its order: everything but the inline images, which are
// listed too when there is no HTML to show them. The attachment commands address these by index.
std::vector<AttachmentPart> listed_attachments(ViewParts parts);

// The lower-cased "type/subtype" of the part's (last) Content-Type header; "text/plain" when the
// header does not read as one; without the header "message/rfc822" for a part of a
// multipart/digest and "application/octet-stream" for any other.
std::string part_mime_type(GMimeObject* part);

// The Content-ID of an image part that is not marked as an attachment, with every "<" and ">"
// at its ends removed (what is left may be empty); none for any other part.
std::optional<std::string> inline_image_cid(GMimeObject* part, std::string_view mime_type);

// Content-Disposition's filename, else Content-Type's name, else "unnamed"; a parameter that is
// present but empty gives the empty name.
std::string attachment_name(GMimeObject* part);

// What an attachment holds: a leaf's bytes with the transfer encoding removed (no charset
// conversion), an attached message's own bytes exactly as they are in `raw`, nothing for a
// multipart. `raw` is the message the part was parsed from.
std::string part_content(const AttachmentPart& part, std::string_view raw);

// The byte length of part_content, without keeping the bytes.
std::uint64_t part_content_size(const AttachmentPart& part, std::string_view raw);

// The decoded size of base64 content in its clean form (alphabet, CR/LF line breaks, final
// padding) counted from the encoded bytes; none for anything else, which the decoder then sizes
// its own way.
std::optional<std::uint64_t> clean_base64_size(std::string_view encoded);

// The encoded text of a base64 leaf, where it lies in memory; none for anything else.
std::optional<std::string_view> base64_in_memory(const AttachmentPart& part);

} // namespace qm::message
