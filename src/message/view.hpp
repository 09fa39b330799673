#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "message/body_lists.hpp"

typedef struct _GMimeObject GMimeObject;
typedef struct _InternetAddressList InternetAddressList;

// A message prepared for the reader: header fields formatted for display, the sanitised HTML or
// the plain-text body, a plain-text form for quoting, the attachments, and whether the HTML
// refers to remote content. Inline images the HTML refers to by Content-ID are embedded.
namespace qm::message {

struct AttachmentInfo {
    std::string name;
    std::string mime;
    std::uint64_t size = 0;

    bool operator==(const AttachmentInfo&) const = default;
};

struct MessageView {
    std::uint32_t uid = 0;
    std::optional<std::string> subject;
    std::optional<std::string> from;
    std::optional<std::string> from_address;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> reply_to;
    std::optional<std::int64_t> date; // seconds since the Unix epoch
    std::optional<std::string> message_id;
    std::vector<std::string> references;
    std::string quote_text;
    std::optional<std::string> html;
    std::optional<std::string> text;
    bool has_remote_content = false;
    std::vector<AttachmentInfo> attachments;

    bool operator==(const MessageView&) const = default;
};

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

// The lower-cased "type/subtype" of the part's (last) Content-Type header, or the type alone
// without a subtype; "application/octet-stream" without such a header.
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

// "{name} <{email}>", the name in double quotes (its own double quotes made apostrophes) when it
// holds one of , < > " ; @; the name or the e-mail alone when the other is missing (an empty
// name is none), the empty text when both are.
std::string format_address(std::optional<std::string_view> name, std::optional<std::string_view> email);

// Every address of the list, groups flattened; empty for a null list.
std::vector<std::string> format_address_list(InternetAddressList* list);

// Parses the raw message and prepares its view. Only bytes the MIME parser rejects fail:
// Other "Could not parse message.".
Result<MessageView> prepare_message_view(std::uint32_t uid, std::string_view raw);

// Whether the views' remote URLs point at the core's copies (http::remote_address), which the host
// serves and keeps once fetched; otherwise they stay as the message has them. A host that serves
// them turns this on before it shows any message. Off by default.
void route_remote_content_through_core(bool routed);

} // namespace qm::message
