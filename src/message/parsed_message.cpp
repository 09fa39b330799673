#include "message/parsed_message.hpp"

#include "core/gobject_ptr.hpp"
#include "message/gmime.hpp"

#include <gmime/gmime.h>

namespace qm::message {

void ParsedMessage::Unref::operator()(GMimeMessage* message) const
{
    g_object_unref(message);
}

GMimeObject* ParsedMessage::root_part() const
{
    return g_mime_message_get_mime_part(m_message.get());
}

namespace {

// (transfer full) nullptr when the bytes are no message. Offsets of what is parsed (headers,
// contents) stay those of the whole stream.
GMimeMessage* parse_stream(GMimeStream* stream, std::string_view raw)
{
    const std::size_t start = header_block_start(raw);
    if (start == raw.size())
        return nullptr;
    if (start > 0) {
        g_mime_stream_set_bounds(stream, static_cast<gint64>(start), -1);
        g_mime_stream_reset(stream);
    }
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    return g_mime_parser_construct_message(parser.get(), nullptr);
}

} // namespace

std::size_t header_block_start(std::string_view raw)
{
    std::size_t start = 0;
    while (start < raw.size() && (raw[start] == ' ' || raw[start] == '\t')) {
        const std::size_t line_end = raw.find('\n', start);
        if (line_end == std::string_view::npos)
            return raw.size();
        start = line_end + 1;
    }
    return start;
}

Result<ParsedMessage> parse_message(std::string_view raw)
{
    // GMime refuses a null buffer, which an empty view may carry; empty bytes are no message.
    if (raw.empty())
        return std::unexpected(AppError::other("Could not parse message."));
    ensure_gmime();
    // The memory stream keeps its own copy; the parts' contents stay substreams of it.
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GMimeMessage* message = parse_stream(stream.get(), raw);
    if (!message)
        return std::unexpected(AppError::other("Could not parse message."));
    return ParsedMessage(message);
}

Result<ParsedMessage> parse_message_in_place(std::string_view raw)
{
    if (raw.empty())
        return std::unexpected(AppError::other("Could not parse message."));
    ensure_gmime();
    // A memory stream over a byte array that merely points at the caller's bytes: the stream does
    // not own the array, and the array's holder is released (never its bytes) when the stream is
    // finalised, after the last substream that parts' contents hold. Nothing writes to the stream.
    GByteArray* array = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(raw.data())), raw.size());
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    g_object_set_data_full(G_OBJECT(stream.get()), "qm-borrowed-bytes", array,
        [](gpointer holder) { g_byte_array_free(static_cast<GByteArray*>(holder), FALSE); });
    GMimeMessage* message = parse_stream(stream.get(), raw);
    if (!message)
        return std::unexpected(AppError::other("Could not parse message."));
    return ParsedMessage(message);
}

} // namespace qm::message
