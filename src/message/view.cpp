#include "message/view.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <unordered_set>

#include <gmime/gmime.h>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "http/remote_content.hpp"
#include "message/html_sanitize.hpp"
#include "message/html_text.hpp"
#include "message/message_id.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"

namespace qm::message {

namespace {
std::atomic<bool> g_remote_content_routed = false;
} // namespace

void route_remote_content_through_core(bool routed) { g_remote_content_routed = routed; }

namespace {

// Inline images are embedded as base64 text; a message referring to one image many times must
// not multiply it without end.
constexpr std::size_t kImageBudgetFactor = 4;
constexpr std::size_t kImageBudgetExtra = 1 << 20;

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

// The last header of that name; GMime's own look-up gives the first.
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

const char* last_raw_value(GMimeObject* object, const char* name)
{
    GMimeHeader* header = last_header(object, name);
    return header ? g_mime_header_get_raw_value(header) : nullptr;
}

struct AddressListUnref {
    void operator()(InternetAddressList* list) const { g_object_unref(list); }
};
using AddressListPtr = std::unique_ptr<InternetAddressList, AddressListUnref>;

AddressListPtr address_header(GMimeObject* object, const char* name)
{
    const char* raw = last_raw_value(object, name);
    return AddressListPtr(raw ? internet_address_list_parse(nullptr, raw) : nullptr);
}

std::optional<std::string_view> present(const char* text)
{
    if (!text || !*text)
        return std::nullopt;
    return std::string_view(text);
}

std::string format_mailbox(InternetAddress* address)
{
    return format_address(present(internet_address_get_name(address)),
        present(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
}

// The first address of the list, or of its first group that has one.
InternetAddress* first_address(InternetAddressList* list)
{
    for (int i = 0, count = list ? internet_address_list_length(list) : 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            return address;
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            for (int k = 0, n = members ? internet_address_list_length(members) : 0; k < n; ++k)
                if (InternetAddress* member = internet_address_list_get_address(members, k);
                    INTERNET_ADDRESS_IS_MAILBOX(member))
                    return member;
        }
    }
    return nullptr;
}

// An RFC 5322 date-time, read leniently: comments anywhere, the day name optional, two- and
// three-digit years as RFC 5322 §4.3 reads them, seconds optional, obsolete zone names, no zone
// as UTC. GMime's own reader refuses years before 1970.
class DateReader {
public:
    explicit DateReader(std::string_view text)
        : m_text(text)
    {
    }

    std::optional<std::int64_t> seconds()
    {
        skip();
        if (auto name = word(); !name.empty()) {
            // A day name, with or without its comma.
            skip();
            if (take(','))
                skip();
        }
        auto day = number(1, 2);
        skip();
        const int month = month_number(word());
        skip();
        auto year = number(1, 9);
        const std::size_t year_digits = m_digits;
        skip();
        auto hour = number(1, 2);
        if (!day || !month || !year || !hour || !take(':'))
            return std::nullopt;
        auto minute = number(1, 2);
        std::int64_t second = 0;
        if (take(':')) {
            auto s = number(1, 2);
            if (!s)
                return std::nullopt;
            second = *s;
        }
        if (!minute || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60)
            return std::nullopt;
        std::int64_t y = *year;
        if (year_digits == 2)
            y += y < 50 ? 2000 : 1900;
        else if (year_digits == 3)
            y += 1900;
        skip();
        auto zone = zone_offset();
        if (!zone)
            return std::nullopt;
        return instant(y, month, *day, *hour, *minute, second) - *zone;
    }

private:
    // Seconds since the epoch of a proleptic Gregorian date and time in UTC.
    static std::int64_t instant(std::int64_t year, int month, std::int64_t day, std::int64_t hour, std::int64_t minute,
        std::int64_t second)
    {
        const std::int64_t a = month < 3 ? 1 : 0;
        const std::int64_t y = year + 4800 - a;
        const std::int64_t month_days = ((month + 12 * a - 3) * 62719 + 769) / 2048;
        const std::int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + month_days + day - 1;
        return days * 86400 - 213635404800 + 3600 * hour + 60 * minute + second;
    }

    static int month_number(std::string_view name)
    {
        static constexpr std::string_view kMonths[] = {
            "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
        if (name.size() < 3)
            return 0;
        for (int i = 0; i < 12; ++i)
            if (equals_ascii_nocase(name.substr(0, 3), kMonths[i]))
                return i + 1;
        return 0;
    }

    // Seconds east of Greenwich.
    std::optional<std::int64_t> zone_offset()
    {
        if (at_end())
            return 0;
        const char sign = m_text[m_pos];
        if (sign == '+' || sign == '-') {
            ++m_pos;
            const std::size_t start = m_pos;
            auto digits = number(4, 4);
            if (!digits || m_pos - start != 4)
                return std::nullopt;
            const std::int64_t hours = *digits / 100, minutes = *digits % 100;
            if (minutes > 59)
                return std::nullopt;
            const std::int64_t offset = 3600 * hours + 60 * minutes;
            return sign == '-' ? -offset : offset;
        }
        const std::string_view name = word();
        static constexpr struct {
            std::string_view name;
            int hours;
        } kZones[] = {{"ut", 0}, {"utc", 0}, {"gmt", 0}, {"z", 0}, {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
            {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
        for (const auto& zone : kZones)
            if (equals_ascii_nocase(name, zone.name))
                return zone.hours * 3600;
        // Military and unknown zones carry no information (RFC 5322 §4.3).
        return name.empty() ? std::nullopt : std::optional<std::int64_t>(0);
    }

    bool at_end() const { return m_pos >= m_text.size(); }

    bool take(char c)
    {
        if (at_end() || m_text[m_pos] != c)
            return false;
        ++m_pos;
        return true;
    }

    // White space and (nested) comments.
    void skip()
    {
        int depth = 0;
        while (!at_end()) {
            const char c = m_text[m_pos];
            if (c == '(')
                ++depth;
            else if (c == ')' && depth > 0)
                --depth;
            else if (depth == 0 && !g_ascii_isspace(c))
                return;
            ++m_pos;
        }
    }

    std::string_view word()
    {
        const std::size_t start = m_pos;
        while (!at_end() && g_ascii_isalpha(m_text[m_pos]))
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits)
    {
        const std::size_t start = m_pos;
        std::int64_t value = 0;
        while (!at_end() && g_ascii_isdigit(m_text[m_pos]) && m_pos - start < max_digits)
            value = value * 10 + (m_text[m_pos++] - '0');
        const std::size_t digits = m_pos - start;
        if (digits < min_digits)
            return std::nullopt;
        m_digits = digits;
        return value;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_digits = 0; // of the last number read
};

std::optional<std::int64_t> header_date(GMimeObject* object)
{
    const char* raw = last_raw_value(object, "Date");
    if (!raw)
        return std::nullopt;
    return DateReader(raw).seconds();
}

std::optional<std::string> header_subject(GMimeObject* object)
{
    GMimeHeader* header = last_header(object, "Subject");
    if (!header)
        return std::nullopt;
    const char* value = g_mime_header_get_value(header);
    return std::string(value ? value : "");
}

std::vector<std::string> header_references(GMimeObject* object)
{
    std::vector<std::string> out;
    const char* raw = last_raw_value(object, "References");
    if (!raw)
        return out;
    if (GMimeReferences* references = g_mime_references_parse(nullptr, raw)) {
        for (int i = 0, count = g_mime_references_length(references); i < count; ++i)
            out.emplace_back(g_mime_references_get_message_id(references, i));
        g_mime_references_free(references);
    }
    return out;
}

std::string data_url(std::string_view mime_type, std::string_view bytes)
{
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = "data:" + std::string(mime_type) + ";base64," + encoded;
    g_free(encoded);
    return out;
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

// The decoded size of base64 content in its clean form (alphabet, CR/LF line breaks, final padding)
// counted from the encoded bytes; none for anything else, which the decoder then sizes its own way.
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

std::optional<std::uint64_t> clean_base64_size(GMimeStream* stream)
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
    gint64 start = -1;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(nested));
    if (headers && g_mime_header_list_get_count(headers) > 0) {
        start = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0));
    } else if (GMimeHeaderList* own = g_mime_object_get_header_list(part.part);
               own && g_mime_header_list_get_count(own) > 0) {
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

// The part of a view that needs no GMime object, only bytes: the sizes of clean base64 and the
// quote text of an HTML body. When it is large it runs on another thread while this one
// sanitises the HTML; the thread is waited for before anything it reads can go.
class SideWork {
public:
    std::vector<std::string_view> encoded;
    std::shared_ptr<const std::string> quoted_html; // converted to text when set

    std::vector<std::optional<std::uint64_t>> sizes;
    std::optional<std::string> quote;

    void start()
    {
        std::size_t bytes = quoted_html ? quoted_html->size() : 0;
        for (auto text : encoded)
            bytes += text.size();
        if (bytes < kWorthAThread) {
            run();
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        m_done = done->get_future();
        async::post_blocking([this, done] {
            try {
                run();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    }

    // Rethrows what the other thread threw.
    void finish()
    {
        if (m_done.valid())
            m_done.get();
    }

    ~SideWork()
    {
        if (m_done.valid())
            m_done.wait();
    }

private:
    static constexpr std::size_t kWorthAThread = 64 << 10;

    void run()
    {
        for (auto text : encoded)
            sizes.push_back(clean_base64_size(text));
        if (quoted_html)
            quote = html_to_text(*quoted_html);
    }

    std::future<void> m_done;
};

} // namespace

std::string part_mime_type(GMimeObject* part)
{
    if (!last_header(part, "Content-Type"))
        return "application/octet-stream";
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
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part))
        if (const char* filename = g_mime_content_disposition_get_parameter(disposition, "filename"))
            return filename;
    if (GMimeContentType* type = g_mime_object_get_content_type(part))
        if (const char* name = g_mime_content_type_get_parameter(type, "name"))
            return name;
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
            if (const auto size = clean_base64_size(encoded))
                return *size;
    // Decoded into a stream that only counts: a large attachment is not held in memory for its size.
    GMimeStream* counter = g_mime_stream_null_new();
    const bool written = g_mime_data_wrapper_write_to_stream(content, counter) >= 0;
    const std::uint64_t size = written ? static_cast<std::uint64_t>(GMIME_STREAM_NULL(counter)->written) : 0;
    g_object_unref(counter);
    return size;
}

std::string format_address(std::optional<std::string_view> name, std::optional<std::string_view> email)
{
    if (name && name->empty())
        name.reset();
    if (!email)
        return name ? std::string(*name) : std::string();
    if (!name)
        return std::string(*email);
    if (name->find_first_of(",<>\";@") == std::string_view::npos)
        return std::string(*name) + " <" + std::string(*email) + ">";
    std::string quoted = "\"";
    for (char c : *name)
        quoted.push_back(c == '"' ? '\'' : c);
    quoted += "\" <" + std::string(*email) + ">";
    return quoted;
}

std::vector<std::string> format_address_list(InternetAddressList* list)
{
    std::vector<std::string> out;
    for (int i = 0, count = list ? internet_address_list_length(list) : 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back(format_mailbox(address));
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            auto members = format_address_list(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
            out.insert(out.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
        }
    }
    return out;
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

Result<MessageView> prepare_message_view(std::uint32_t uid, std::string_view raw)
{
    // `raw` outlives the parsed message: no copy of a large message's bytes.
    QM_TRY(auto message, parse_message_in_place(raw));
    ViewParts parts = view_parts(message);
    MessageView view;
    view.uid = uid;

    // The HTML part decoded once: sanitised, and the quote text when it is the text body too.
    std::shared_ptr<const std::string> html_text;
    if (parts.html)
        html_text = std::make_shared<const std::string>(part_text(parts.html->part));
    const bool quote_from_html = parts.html && parts.text && parts.text->part == parts.html->part;

    SideWork side;
    std::vector<const AttachmentPart*> listed;
    std::vector<std::optional<std::size_t>> side_index; // of each listed part's size in side.sizes
    InlineImageMap images;
    for (const auto& part : parts.attachments) {
        if (part.inline_cid && parts.html) {
            // A later part with the same Content-ID replaces the earlier one.
            images.insert_or_assign(*part.inline_cid, data_url(part.mime_type, part_bytes(part.part)));
            continue;
        }
        listed.push_back(&part);
        side_index.emplace_back();
        if (auto encoded = base64_in_memory(part)) {
            side_index.back() = side.encoded.size();
            side.encoded.push_back(*encoded);
        }
    }
    if (quote_from_html)
        side.quoted_html = html_text;
    side.start();

    if (parts.html) {
        const std::size_t budget = kImageBudgetFactor * raw.size() + kImageBudgetExtra;
        auto sanitized = sanitize_html(*html_text, images, budget);
        view.has_remote_content = sanitized.has_remote_content;
        // Remote content, once allowed, loads through the core, which keeps what it fetched.
        if (sanitized.has_remote_content && g_remote_content_routed.load(std::memory_order_relaxed)) {
            const UrlRoute route = [](std::string_view url) { return http::remote_address(url); };
            view.html = route_remote_urls(sanitized.html, route);
        } else {
            view.html = std::move(sanitized.html);
        }
    }
    side.finish();

    for (std::size_t i = 0; i < listed.size(); ++i) {
        const AttachmentPart& part = *listed[i];
        std::optional<std::uint64_t> size;
        if (side_index[i])
            size = side.sizes[*side_index[i]];
        view.attachments.push_back(
            {attachment_name(part.part), part.mime_type, size ? *size : part_content_size(part, raw)});
    }

    std::optional<std::string> text;
    if (quote_from_html)
        text = std::move(side.quote);
    else if (parts.text)
        text = plain_text(*parts.text);
    view.quote_text = text.value_or(std::string());
    if (!view.html)
        view.text = std::move(text);

    GMimeObject* headers = GMIME_OBJECT(message.gmime());
    view.subject = header_subject(headers);
    {
        auto from = address_header(headers, "From");
        if (InternetAddress* first = first_address(from.get())) {
            view.from = format_mailbox(first);
            if (auto email = present(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first))))
                view.from_address = lower_case(*email);
        }
    }
    view.to = format_address_list(address_header(headers, "To").get());
    view.cc = format_address_list(address_header(headers, "Cc").get());
    view.reply_to = format_address_list(address_header(headers, "Reply-To").get());
    view.date = header_date(headers);
    view.message_id = message_id_from_raw({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    view.references = header_references(headers);
    return view;
}

} // namespace qm::message
