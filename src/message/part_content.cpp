#include "message/part_content.hpp"

#include <memory>

#include <gmime/gmime.h>

#include "message/charset.hpp"

namespace qm::message {

std::string mime_type_of(GMimeObject* part)
{
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* subtype = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    std::string out = media ? media : "application";
    out.push_back('/');
    out.append(subtype ? subtype : "octet-stream");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string part_bytes(GMimeObject* part)
{
    if (!GMIME_IS_PART(part))
        return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    std::unique_ptr<GMimeStream, decltype(&g_object_unref)> sink(g_mime_stream_mem_new(), g_object_unref);
    // Decodes the wrapper's transfer encoding on the way out.
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0)
        return {};
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    if (!bytes || bytes->len == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string part_text(GMimeObject* part)
{
    if (!GMIME_IS_PART(part))
        return {};
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    return decode_to_utf8(part_bytes(part), charset ? charset : "");
}

} // namespace qm::message
