/*
 * Reads the type and the content of single MIME parts out of GMime's tree. The last Content-Type
 * header is checked by a small scanner of its own, and mime_type_of and part_text both ask for
 * that verdict first, so a broken header gives text/plain in the one and us-ascii in the other.
 * Content goes through part_bytes, which removes the transfer encoding, and then part_text, which
 * turns it into UTF-8. Nothing is kept between calls, and stream_memory hands out a view that
 * borrows the stream's bytes.
 */
#include "message/part_content.hpp"

#include <algorithm>
#include <memory>

#include <gmime/gmime.h>

#include "message/charset.hpp"

namespace qm::message {

namespace {

// RFC 2045 §5.1: any CHAR but space, controls and tspecials.
bool is_token_char(char c)
{
    // Bytes from 0x80 up are refused either way: a signed char is negative there and fails the
    // first test, an unsigned one fails the second.
    return c > ' ' && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Folding white space and (nested) comments.
std::size_t skip_cfws(std::string_view text, std::size_t at)
{
    int depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (c == '\\' && depth > 0)
            ++at;
        else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
    }
    // A backslash that ends the text inside an open comment leaves this one past text.size(), so
    // callers must test with < or >= before they index.
    return at;
}

// Gives `at` back unchanged when no token starts there, which is how the caller recognises a
// missing type or subtype.
std::size_t skip_token(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_token_char(text[at]))
        ++at;
    return at;
}

} // namespace

bool has_unreadable_content_type(GMimeObject* part)
{
    GMimeHeader* header = last_header(part, "Content-Type");
    if (!header)
        return false;
    // A header without a raw value is read as empty text, finds no type token and so counts as
    // unreadable, unlike an absent header.
    const char* raw = g_mime_header_get_raw_value(header);
    const std::string_view text = raw ? raw : "";
    std::size_t at = skip_cfws(text, 0);
    const std::size_t type_end = skip_token(text, at);
    if (type_end == at)
        return true;
    // For "text" the type ends at 4, the end of the text, so the slash is missing. "text / (x)
    // plain" passes, and whatever follows the subtype is not looked at.
    at = skip_cfws(text, type_end);
    if (at >= text.size() || text[at] != '/')
        return true;
    at = skip_cfws(text, at + 1);
    return skip_token(text, at) == at;
}

std::string mime_type_of(GMimeObject* part)
{
    if (has_unreadable_content_type(part))
        return "text/plain";
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* subtype = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    // With no type object at all the result is application/octet-stream.
    std::string out = media ? media : "application";
    out.push_back('/');
    out.append(subtype ? subtype : "octet-stream");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

GMimeHeader* last_header(GMimeObject* object, const char* name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* found = nullptr;
    for (int i = 0, count = list ? g_mime_header_list_get_count(list) : 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0)
            found = header;
    }
    return found;
}

std::optional<std::string_view> stream_memory(GMimeStream* stream)
{
    if (!stream || !GMIME_IS_STREAM_MEM(stream))
        return std::nullopt;
    GByteArray* array = GMIME_STREAM_MEM(stream)->buffer;
    if (!array)
        return std::nullopt;
    const gint64 size = array->len;
    // A negative bound_end means an open end. With 100 bytes and bounds 20 to -1 the view is bytes
    // 20 to 100. Clamping to the array, and the start to the end, keeps the length from going
    // negative.
    const gint64 end = stream->bound_end < 0 ? size : std::min(stream->bound_end, size);
    const gint64 start = std::clamp<gint64>(stream->bound_start, 0, end);
    return std::string_view(reinterpret_cast<const char*>(array->data) + start, static_cast<std::size_t>(end - start));
}

std::string part_bytes(GMimeObject* part)
{
    if (!GMIME_IS_PART(part))
        return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    // Base64 in memory is decoded in one step into the result (the decoder is a state machine:
    // one step over everything gives what the wrapper's filter gives piece by piece), not grown in
    // a memory stream and copied.
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64)
        if (auto encoded = stream_memory(g_mime_data_wrapper_get_stream(content))) {
            // Four characters give three bytes, and the extra 3 covers an incomplete last group:
            // 10 characters reserve 9 bytes and decode to at most 7. The count the decoder returns
            // becomes the string's final length.
            std::string out;
            int state = 0;
            guint32 save = 0;
            out.resize_and_overwrite(encoded->size() / 4 * 3 + 3, [&](char* data, std::size_t) {
                return g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(encoded->data()),
                    encoded->size(), reinterpret_cast<unsigned char*>(data), &state, &save);
            });
            return out;
        }
    std::unique_ptr<GMimeStream, decltype(&g_object_unref)> sink(g_mime_stream_mem_new(), g_object_unref);
    // Decodes the wrapper's transfer encoding on the way out.
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0)
        return {};
    // The array belongs to the sink, so its bytes are copied out before the sink is released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    if (!bytes || bytes->len == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string part_text(GMimeObject* part)
{
    if (!GMIME_IS_PART(part))
        return {};
    const char* charset = has_unreadable_content_type(part) ? "us-ascii"
                                                            : g_mime_object_get_content_type_parameter(part, "charset");
    return decode_to_utf8(part_bytes(part), charset ? charset : "");
}

} // namespace qm::message
