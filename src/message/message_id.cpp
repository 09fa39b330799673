#include "message/message_id.hpp"

#include <memory>

#include <gmime/gmime.h>

#include "core/text.hpp"
#include "message/gmime.hpp"
#include "message/parsed_message.hpp"

namespace qm::message {
namespace {

template <class T, auto Free>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using ObjectPtr = std::unique_ptr<GObject, Deleter<GObject, g_object_unref>>;

// The header section with the blank line that ends it, so the parser reads no body.
std::string_view header_section(std::string_view raw)
{
    for (std::size_t pos = raw.find('\n'); pos != std::string_view::npos; pos = raw.find('\n', pos + 1)) {
        std::size_t next = pos + 1;
        if (next < raw.size() && raw[next] == '\n')
            return raw.substr(0, next + 1);
        if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n')
            return raw.substr(0, next + 2);
    }
    return raw;
}

std::optional<std::string> last_identifier(const char* value)
{
    if (!value)
        return std::nullopt;
    if (GMimeReferences* refs = g_mime_references_parse(nullptr, value)) {
        std::optional<std::string> last;
        if (int count = g_mime_references_length(refs); count > 0)
            last = g_mime_references_get_message_id(refs, count - 1);
        g_mime_references_free(refs);
        if (last)
            return last;
    }
    // No angle-bracketed identifier: take the value as the parser decodes a lone one.
    if (char* decoded = g_mime_utils_decode_message_id(value)) {
        std::string id = decoded;
        g_free(decoded);
        return id;
    }
    return std::string(value);
}

} // namespace

std::optional<std::string> normalize_message_id(std::string_view text)
{
    // Until nothing changes: white space between brackets ("< <a@b> >") would otherwise leave
    // brackets at the ends, and normalising the result again would give another form.
    for (std::size_t before = text.size() + 1; text.size() < before;) {
        before = text.size();
        text = trim_white_space(text);
        while (text.starts_with('<'))
            text.remove_prefix(1);
        while (text.ends_with('>'))
            text.remove_suffix(1);
        text = trim_white_space(text);
    }
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> message_id_from_raw(std::span<const std::uint8_t> raw)
{
    ensure_gmime();
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    auto headers = header_section(bytes.substr(header_block_start(bytes)));

    ObjectPtr stream(G_OBJECT(g_mime_stream_mem_new_with_buffer(headers.data(), headers.size())));
    ObjectPtr parser(G_OBJECT(g_mime_parser_new_with_stream(GMIME_STREAM(stream.get()))));
    std::unique_ptr<GMimeParserOptions, Deleter<GMimeParserOptions, g_mime_parser_options_free>> options(
        g_mime_parser_options_new());
    GMimeMessage* parsed = g_mime_parser_construct_message(GMIME_PARSER(parser.get()), options.get());
    if (!parsed)
        return std::nullopt;
    ObjectPtr message(G_OBJECT(parsed));

    // The last Message-ID header wins, whatever GMime keeps as the message's own.
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(parsed));
    const char* value = nullptr;
    for (int i = 0, count = g_mime_header_list_get_count(list); i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Message-ID") == 0)
            value = g_mime_header_get_value(header);
    }
    auto id = last_identifier(value);
    if (!id)
        return std::nullopt;
    return normalize_message_id(*id);
}

} // namespace qm::message
