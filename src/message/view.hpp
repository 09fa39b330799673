#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "message/attachment_parts.hpp"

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

// "{name} <{email}>", the name in double quotes (its own double quotes made apostrophes) when it
// holds one of , < > " ; @; the name or the e-mail alone when the other is missing (an empty
// name is none), the empty text when both are.
std::string format_address(std::optional<std::string_view> name, std::optional<std::string_view> email);

// Every address of the list, groups flattened, each through format_address; an address with neither
// a name nor an e-mail (a bare "<>") is left out. Empty for a null list.
std::vector<std::string> format_address_list(InternetAddressList* list);

// Parses the raw message and prepares its view. Only bytes the MIME parser rejects fail:
// Other "Could not parse message.".
Result<MessageView> prepare_message_view(std::uint32_t uid, std::string_view raw);

// Whether the views' remote URLs point at the core's copies (http::remote_address), which the host
// serves and keeps once fetched; otherwise they stay as the message has them. A host that serves
// them turns this on before it shows any message. Off by default.
void route_remote_content_through_core(bool routed);

} // namespace qm::message
