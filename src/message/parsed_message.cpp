#include "message/parsed_message.hpp"

#include "message/gmime.hpp"

#include <gmime/gmime.h>

namespace qm::message {

namespace {

template <class T>
struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

} // namespace

void ParsedMessage::Unref::operator()(GMimeMessage* message) const
{
    g_object_unref(message);
}

GMimeObject* ParsedMessage::root_part() const
{
    return g_mime_message_get_mime_part(m_message.get());
}

Result<ParsedMessage> parse_message(std::string_view raw)
{
    // GMime refuses a null buffer, which an empty view may carry; empty bytes are no message.
    if (raw.empty())
        return std::unexpected(AppError::other("Could not parse message."));
    ensure_gmime();
    // The memory stream keeps its own copy; the parts' contents stay substreams of it.
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    if (!message)
        return std::unexpected(AppError::other("Could not parse message."));
    return ParsedMessage(message);
}

} // namespace qm::message
