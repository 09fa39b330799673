#include "message/attachment_parts.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <gmime/gmime.h>

#include "core/gobject_ptr.hpp"
#include "core/text.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"

namespace qm::message {

namespace {

const char* last_raw_value(GMimeObject* object, const char* name)
{
    GMimeHeader* header = last_header(object, name);
    return header ? g_mime_header_get_raw_value(header) : nullptr;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && g_ascii_isspace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && g_ascii_isspace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Where the header block that contains `offset` ends: after its blank line.
std::optional<std::size_t> header_block_end(std::string_view raw, std::size_t offset)
{
    for (std::size_t pos = raw.find('\n', offset); pos != std::string_view::npos; pos = raw.find('\n', pos + 1)) {
        const std::size_t next = pos + 1;
        if (next < raw.size() && raw[next] == '\n')
            return next + 1;
        if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n')
            return next + 2;
    }
    return std::nullopt;
}

// Whether the line at `line` is a delimiter of one of the boundaries ("--b" or "--b--", then
// only white space), as the MIME parser reads it.
bool is_delimiter_line(std::string_view raw, std::size_t line, const std::vector<std::string>& boundaries)
{
    std::string_view text = raw.substr(line);
    if (!text.starts_with("--"))
        return false;
    text.remove_prefix(2);
    for (const auto& boundary : boundaries) {
        if (boundary.empty() || !text.starts_with(boundary))
            continue;
        std::string_view rest = text.substr(boundary.size());
        if (rest.starts_with("--"))
            rest.remove_prefix(2);
        const std::size_t end = rest.find('\n');
        std::string_view tail = rest.substr(0, end);
        if (tail.find_first_not_of(" \t\r") == std::string_view::npos)
            return true;
    }
    return false;
}

// Counts the base64 letters of `text`; false when it holds anything but letters and CR/LF.
bool count_base64_letters(std::string_view text, std::uint64_t& letters)
{
    // Sixteen bytes at a time (SSE2 on x86-64): the encoded text of a large attachment is most of
    // what a message view reads, and a table lookup per byte took longer than the MIME parse.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    auto in = [](Bytes x, unsigned char low, unsigned char count) { return (x - low) < count; };
    const char* data = text.data();
    std::size_t i = 0;
    Bytes other {};
    while (i + 16 <= text.size()) {
        // Lane counters of at most 255 rounds each, then added up.
        Bytes counts {};
        for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
            Bytes x;
            std::memcpy(&x, data + i, sizeof x);
            const auto letter = in(x, 'A', 26) | in(x, 'a', 26) | in(x, '0', 10) | (x == '+') | (x == '/');
            const auto line_break = (x == '\r') | (x == '\n');
            counts -= reinterpret_cast<const Bytes&>(letter); // a lane that matches is all ones: -1
            other |= ~reinterpret_cast<const Bytes&>(letter) & ~reinterpret_cast<const Bytes&>(line_break);
        }
        for (int lane = 0; lane < 16; ++lane)
            letters += counts[lane];
    }
    for (int lane = 0; lane < 16; ++lane)
        if (other[lane])
            return false;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!letter && c != '\r' && c != '\n')
            return false;
        letters += letter;
    }
    return true;
}

std::optional<std::uint64_t> clean_stream_base64_size(GMimeStream* stream)
{
    if (auto memory = stream_memory(stream))
        return clean_base64_size(*memory);
    // Not a parsed message's memory: read it whole (never the case for contents parse_message makes).
    if (g_mime_stream_reset(stream) != 0)
        return std::nullopt;
    std::string encoded;
    char buffer[65536];
    for (;;) {
        const ssize_t got = g_mime_stream_read(stream, buffer, sizeof buffer);
        if (got < 0) {
            g_mime_stream_reset(stream);
            return std::nullopt;
        }
        if (got == 0)
            break;
        encoded.append(buffer, static_cast<std::size_t>(got));
    }
    g_mime_stream_reset(stream);
    return clean_base64_size(std::string_view(encoded));
}

// The bytes of an attached message: from its first header to the line break before the next
// delimiter of an enclosing multipart (that line break belongs to the delimiter, RFC 2046 §5.1.1).
std::string attached_message_bytes(const AttachmentPart& part, std::string_view raw)
{
    GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.part));
    if (!nested)
        return {};
    // GMime keeps the nested message's Content-* fields on its MIME part and the rest on the
    // message, so its header block starts at the earliest field of either list.
    gint64 start = -1;
    for (GMimeObject* holder : {GMIME_OBJECT(nested), g_mime_message_get_mime_part(nested)}) {
        GMimeHeaderList* headers = holder ? g_mime_object_get_header_list(holder) : nullptr;
        for (int i = 0, count = headers ? g_mime_header_list_get_count(headers) : 0; i < count; ++i)
            if (const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i));
                offset >= 0 && (start < 0 || offset < start))
                start = offset;
    }
    GMimeHeaderList* own = g_mime_object_get_header_list(part.part);
    if (start < 0 && own && g_mime_header_list_get_count(own) > 0) {
        // A message without headers starts right after the part's own header block.
        const gint64 last = g_mime_header_get_offset(g_mime_header_list_get_header_at(own, g_mime_header_list_get_count(own) - 1));
        if (last >= 0 && static_cast<std::uint64_t>(last) < raw.size())
            if (auto end = header_block_end(raw, static_cast<std::size_t>(last)))
                start = static_cast<gint64>(*end);
    }
    if (start < 0 || static_cast<std::uint64_t>(start) > raw.size())
        return {};
    const auto begin = static_cast<std::size_t>(start);
    std::size_t end = raw.size();
    for (std::size_t line = begin; line < raw.size();) {
        if (is_delimiter_line(raw, line, part.boundaries)) {
            end = line;
            if (end > begin && raw[end - 1] == '\n')
                --end;
            if (end > begin && raw[end - 1] == '\r')
                --end;
            break;
        }
        const std::size_t next = raw.find('\n', line);
        if (next == std::string_view::npos)
            break;
        line = next + 1;
    }
    return std::string(raw.substr(begin, end - begin));
}

} // namespace

std::optional<std::uint64_t> clean_base64_size(std::string_view encoded)
{
    const std::size_t pad_at = std::min(encoded.find('='), encoded.size());
    std::uint64_t letters = 0;
    if (!count_base64_letters(encoded.substr(0, pad_at), letters))
        return std::nullopt;
    // Then only padding and line breaks.
    unsigned padding = 0;
    for (const char c : encoded.substr(pad_at)) {
        if (c == '=')
            ++padding;
        else if (c != '\r' && c != '\n')
            return std::nullopt;
    }
    if (padding > 2 || (letters + padding) % 4 != 0 || (padding > 0 && letters % 4 < 2))
        return std::nullopt;
    return letters / 4 * 3 + (letters % 4 == 0 ? 0 : letters % 4 - 1);
}

// The encoded text of a base64 leaf, where it lies in memory; none for anything else.
std::optional<std::string_view> base64_in_memory(const AttachmentPart& part)
{
    if (GMIME_IS_MESSAGE_PART(part.part) || !GMIME_IS_PART(part.part))
        return std::nullopt;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part.part));
    if (!content || g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64)
        return std::nullopt;
    return stream_memory(g_mime_data_wrapper_get_stream(content));
}

std::string part_mime_type(GMimeObject* part)
{
    // Without the header only a digest's part is a message (RFC 2046 §5.1.5), which GMime has
    // made a message part.
    if (!last_header(part, "Content-Type"))
        return GMIME_IS_MESSAGE_PART(part) ? "message/rfc822" : "application/octet-stream";
    if (has_unreadable_content_type(part))
        return "text/plain";
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    if (!media || !*media)
        return "application/octet-stream";
    std::string out = media;
    if (const char* subtype = g_mime_content_type_get_media_subtype(type); subtype && *subtype)
        out.append("/").append(subtype);
    return lower_case(out);
}

std::optional<std::string> inline_image_cid(GMimeObject* part, std::string_view mime_type)
{
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    const char* kind = disposition ? g_mime_content_disposition_get_disposition(disposition) : nullptr;
    if (kind && equals_ascii_nocase(kind, "attachment"))
        return std::nullopt;
    if (!mime_type.starts_with("image/"))
        return std::nullopt;
    GMimeHeader* header = last_header(part, "Content-ID");
    if (!header)
        return std::nullopt;
    const char* value = g_mime_header_get_value(header);
    std::string_view id = trim_ascii(value ? value : "");
    while (!id.empty() && (id.front() == '<' || id.front() == '>'))
        id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>'))
        id.remove_suffix(1);
    return std::string(id);
}

std::string attachment_name(GMimeObject* part)
{
    // Read from the headers' raw values: GMime's own objects are parsed from the decoded values,
    // where an encoded word holding a double quote ends a quoted filename early. Raw 8-bit text
    // is then decoded as GMime decodes it in a header value.
    auto text = [](const char* value) {
        if (g_utf8_validate(value, -1, nullptr))
            return std::string(value);
        GCharPtr decoded(g_mime_utils_decode_8bit(nullptr, value, std::strlen(value)));
        return std::string(decoded ? decoded.get() : "");
    };
    if (const char* raw = last_raw_value(part, "Content-Disposition")) {
        GObjectPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(nullptr, raw));
        const char* filename
            = disposition ? g_mime_content_disposition_get_parameter(disposition.get(), "filename") : nullptr;
        if (filename)
            return text(filename);
    }
    if (const char* raw = last_raw_value(part, "Content-Type")) {
        GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, raw));
        const char* name = type ? g_mime_content_type_get_parameter(type.get(), "name") : nullptr;
        if (name)
            return text(name);
    }
    return "unnamed";
}

std::string part_content(const AttachmentPart& part, std::string_view raw)
{
    if (GMIME_IS_MESSAGE_PART(part.part))
        return attached_message_bytes(part, raw);
    return part_bytes(part.part);
}

std::uint64_t part_content_size(const AttachmentPart& part, std::string_view raw)
{
    if (GMIME_IS_MESSAGE_PART(part.part))
        return attached_message_bytes(part, raw).size();
    if (!GMIME_IS_PART(part.part))
        return 0;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part.part));
    if (!content)
        return 0;
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64)
        if (GMimeStream* encoded = g_mime_data_wrapper_get_stream(content))
            if (const auto size = clean_stream_base64_size(encoded))
                return *size;
    // Decoded into a stream that only counts: a large attachment is not held in memory for its size.
    GMimeStream* counter = g_mime_stream_null_new();
    const bool written = g_mime_data_wrapper_write_to_stream(content, counter) >= 0;
    const std::uint64_t size = written ? static_cast<std::uint64_t>(GMIME_STREAM_NULL(counter)->written) : 0;
    g_object_unref(counter);
    return size;
}

ViewParts view_parts(const ParsedMessage& message)
{
    ViewParts parts;
    BodyLists lists = body_lists(message);
    if (!lists.html_body.empty() && lists.html_body.front().mime_type == "text/html")
        parts.html = lists.html_body.front();
    if (!lists.text_body.empty()
        && (lists.text_body.front().mime_type == "text/plain" || lists.text_body.front().mime_type == "text/html"))
        parts.text = lists.text_body.front();

    std::unordered_set<GMimeObject*> candidates;
    for (const auto& part : lists.attachments)
        candidates.insert(part.part);
    for (std::size_t i = parts.html ? 1 : 0; i < lists.html_body.size(); ++i)
        candidates.insert(lists.html_body[i].part);
    for (std::size_t i = parts.text ? 1 : 0; i < lists.text_body.size(); ++i)
        candidates.insert(lists.text_body[i].part);
    // A part shown as one body may be listed in the other list too (inline media of a mixed).
    if (parts.html)
        candidates.erase(parts.html->part);
    if (parts.text)
        candidates.erase(parts.text->part);

    // Tree order, walking no deeper than the body lists do.
    struct Visit {
        GMimeObject* object;
        int depth;
    };
    std::vector<Visit> stack;
    std::vector<std::string> boundaries; // of the open multiparts, by depth
    if (GMimeObject* root = message.root_part())
        stack.push_back({root, 0});
    while (!stack.empty() && !candidates.empty()) {
        auto [object, depth] = stack.back();
        stack.pop_back();
        boundaries.resize(static_cast<std::size_t>(depth));
        if (candidates.erase(object)) {
            AttachmentPart part {object, part_mime_type(object)};
            part.inline_cid = inline_image_cid(object, part.mime_type);
            if (GMIME_IS_MESSAGE_PART(object))
                part.boundaries = boundaries;
            parts.attachments.push_back(std::move(part));
            continue;
        }
        if (!GMIME_IS_MULTIPART(object) || depth >= kMaxMultipartDepth)
            continue;
        auto* multipart = GMIME_MULTIPART(object);
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        boundaries.emplace_back(boundary ? boundary : "");
        for (int k = g_mime_multipart_get_count(multipart) - 1; k >= 0; --k)
            if (GMimeObject* child = g_mime_multipart_get_part(multipart, k))
                stack.push_back({child, depth + 1});
    }
    return parts;
}

std::vector<AttachmentPart> listed_attachments(ViewParts parts)
{
    std::vector<AttachmentPart> out;
    for (auto& part : parts.attachments)
        if (!part.inline_cid || !parts.html)
            out.push_back(std::move(part));
    return out;
}

} // namespace qm::message
