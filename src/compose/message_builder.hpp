#pragma once

#include <chrono>
#include <expected>
#include <string_view>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "attachments/attachment.hpp"
#include "compose/mailbox.hpp"
#include "smtp/message.hpp"

namespace qm::compose {

// A message ready for the SMTP client and the envelope it goes out with.
using Envelope = smtp::Envelope;
using ComposedMessage = smtp::OutgoingMessage;

// The headers and content of an outgoing message; addresses are already valid (is_valid_address).
struct OutgoingMessage {
    Mailbox from;
    std::string subject;
    std::chrono::system_clock::time_point date;
    std::string message_id; // without angle brackets
    std::vector<Mailbox> to;
    std::vector<Mailbox> cc;
    std::vector<Mailbox> bcc; // envelope only: the message carries no Bcc header
    std::optional<std::string> in_reply_to; // without angle brackets
    std::vector<std::string> references; // each already "<…>"
    std::string body;
    std::span<const attachments::Attachment> attachments; // none: a single text part
};

// Why the builder refused a message.
struct BuildError {
    std::string description;
};

// Writes the message with GMime. Headers go out in the order From, Subject, Date, Message-ID, To,
// Cc, In-Reply-To, References, MIME-Version. Text that is not plain ASCII goes out as encoded
// words (RFC 2047) or encoded parameters (RFC 2231), and so does a Subject or display name holding
// "=?" and later "?=", which readers would otherwise decode; control characters in display names, file names
// and Content-Type parameters become "_", and a Message-ID reference that is_safe_message_id
// refuses is left out, so no value can end a header early. The text part is
// "text/plain; charset=utf-8" in GMime's best 7-bit encoding; attachments are base64, typed by
// their mime text when it parses as a MIME type, else "application/octet-stream".
std::expected<ComposedMessage, BuildError> build_message(const OutgoingMessage& message);

// A MIME type "type/subtype" with optional "; name=value" parameters (token or quoted string), as
// the builder reads an attachment's mime text. None when the text is no MIME type.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> parameters; // values unquoted

    bool operator==(const MediaType&) const = default;
};
std::optional<MediaType> parse_content_type(std::string_view text);

// The text with every control character (U+0000–U+001F, U+007F) replaced by "_".
std::string replace_controls(std::string_view text);

// The longest Message-ID that fits one header line with its brackets: 998 - "In-Reply-To: <>".
inline constexpr std::size_t kMaxMessageIdLength = 983;

// Whether a Message-ID may go between angle brackets in In-Reply-To or References: it holds no
// control character, no white space (Unicode White_Space), no "<" and no ">", and it is at most
// kMaxMessageIdLength octets long.
bool is_safe_message_id(std::string_view id);

} // namespace qm::compose
