#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.hpp"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace qm::message {

// A message parsed by GMime; it owns the whole MIME tree. Every GMime object reached through it
// is owned by it and valid while it lives. Reading a part's content moves the position of the
// stream under it, so one ParsedMessage is used by one thread at a time.
class ParsedMessage {
public:
    ParsedMessage(ParsedMessage&&) noexcept = default;
    ParsedMessage& operator=(ParsedMessage&&) noexcept = default;

    // (transfer none)
    GMimeMessage* gmime() const { return m_message.get(); }

    // The top body part, or nullptr when the message has none (transfer none).
    GMimeObject* root_part() const;

private:
    struct Unref {
        void operator()(GMimeMessage* message) const;
    };

    explicit ParsedMessage(GMimeMessage* message)
        : m_message(message)
    {
    }

    std::unique_ptr<GMimeMessage, Unref> m_message;

    friend Result<ParsedMessage> parse_message(std::string_view raw);
    friend Result<ParsedMessage> parse_message_in_place(std::string_view raw);
};

// Where the header block of raw message bytes starts: past any lines at the start that begin
// with white space. Such a line continues no field, and GMime refuses a message for it; read as
// a broken field and skipped, the rest is the message. 0 for every other message.
std::size_t header_block_start(std::string_view raw);

// Parses raw message bytes with GMime's default settings, from header_block_start. Bytes GMime cannot read as a message
// give Other "Could not parse message.". The result holds a copy of the bytes.
Result<ParsedMessage> parse_message(std::string_view raw);

// The same over the caller's bytes, without a copy: the parts' contents are read from `raw`
// itself, which must stay alive and unchanged as long as the result (and anything taken from it).
Result<ParsedMessage> parse_message_in_place(std::string_view raw);

} // namespace qm::message
