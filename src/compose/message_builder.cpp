#include "compose/message_builder.hpp"

#include <memory>

#include <gmime/gmime.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/gobject_ptr.hpp"
#include "message/gmime.hpp"

namespace qm::compose {
namespace {

struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* options) const { g_mime_format_options_free(options); }
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_token_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view take_token(std::string_view& text)
{
    std::size_t n = 0;
    while (n < text.size() && is_token_char(text[n]))
        ++n;
    auto token = text.substr(0, n);
    text.remove_prefix(n);
    return token;
}

void skip_blanks(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Room for the encoded text of one word: "=?UTF-8?Q?" and "?=" leave 63 of the 75 characters
// that RFC 2047 §2 allows.
constexpr std::size_t kEncodedTextLength = 63;

// RFC 2047 §5 (3): what may stand as itself in an encoded word inside a phrase, so the same
// words serve Subject and display names.
bool is_plain_q(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_q(std::string& out, unsigned char c)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c == ' ') {
        out += '_';
    } else if (is_plain_q(c)) {
        out += static_cast<char>(c);
    } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
}

// Readers decode "=?…?=" wherever it appears, also inside a word or between quotes, so text that
// holds one would not come back as typed unless it is all encoded words. They are separated by
// folding white space only, which decoders drop between adjacent encoded words (RFC 2047 §6.2).
// Q rather than B: base64 padding inside a run of words makes some readers lose text.
std::string as_encoded_words(std::string_view text)
{
    std::string out;
    std::string word;
    std::size_t i = 0;
    while (i < text.size()) {
        // One whole UTF-8 sequence at a time: a word holds whole characters (RFC 2047 §5).
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80 && n < 4)
            ++n;
        std::string encoded;
        for (std::size_t k = 0; k < n; ++k)
            append_q(encoded, static_cast<unsigned char>(text[i + k]));
        if (!word.empty() && word.size() + encoded.size() > kEncodedTextLength) {
            out += (out.empty() ? "" : " ") + std::string("=?UTF-8?Q?") + word + "?=";
            word.clear();
        }
        word += encoded;
        i += n;
    }
    if (!word.empty())
        out += (out.empty() ? "" : " ") + std::string("=?UTF-8?Q?") + word + "?=";
    return out;
}

bool looks_encoded(std::string_view text)
{
    const auto start = text.find("=?");
    return start != std::string_view::npos && text.find("?=", start + 2) != std::string_view::npos;
}

// GMime encodes only words that are not plain ASCII; text that a reader would decode is encoded
// here instead, and GMime then passes the words on unchanged.
std::string header_text(std::string_view text)
{
    return looks_encoded(text) ? as_encoded_words(text) : std::string(text);
}

void add_mailboxes(GMimeMessage* message, GMimeAddressType type, const std::vector<Mailbox>& mailboxes)
{
    // A display name goes out as encoded words, which keep a CR or LF inside the name; readers
    // then refuse the whole address header, so controls become "_" as in file names.
    for (const auto& mailbox : mailboxes) {
        std::optional<std::string> name;
        if (mailbox.name)
            name = header_text(replace_controls(*mailbox.name));
        g_mime_message_add_mailbox(message, type, name ? name->c_str() : nullptr, mailbox.address.c_str());
    }
}

GObjectPtr<GMimeDataWrapper> wrap_bytes(const std::string& bytes)
{
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    return GObjectPtr<GMimeDataWrapper>(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
}

bool has_bare_cr(std::string_view text)
{
    for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1))
        if (i + 1 == text.size() || text[i + 1] != '\n')
            return true;
    return false;
}

GObjectPtr<GMimePart> text_part(const std::string& body)
{
    // The content is set as bytes: g_mime_text_part_set_text would convert the text to a charset
    // of its own choosing (ISO-8859-1 for "é"), which a "utf-8" label set afterwards would then
    // misdescribe.
    GObjectPtr<GMimePart> part(GMIME_PART(g_mime_text_part_new_with_subtype("plain")));
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part.get()));
    g_mime_content_type_set_parameter(type, "charset", "utf-8");
    auto content = wrap_bytes(body);
    g_mime_part_set_content(part.get(), content.get());
    // Left to itself GMime would label non-ASCII text, long lines and bare CRs "7bit"/"8bit".
    // Its best 7-bit choice still passes a CR that ends no line as 7bit; quoted-printable writes
    // it as "=0D" instead of a bare CR that servers refuse or turn into a line break.
    GMimeContentEncoding encoding = g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT);
    const bool encoded = encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE || encoding == GMIME_CONTENT_ENCODING_BASE64;
    if (!encoded && has_bare_cr(body))
        encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    g_mime_part_set_content_encoding(part.get(), encoding);
    return part;
}

GObjectPtr<GMimePart> attachment_part(const attachments::Attachment& attachment)
{
    auto media = parse_content_type(attachment.mime);
    if (!media)
        media = MediaType {"application", "octet-stream", {}};
    GObjectPtr<GMimePart> part(g_mime_part_new_with_type(media->type.c_str(), media->subtype.c_str()));
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part.get()));
    for (const auto& [name, value] : media->parameters)
        g_mime_content_type_set_parameter(type, name.c_str(), replace_controls(value).c_str());
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(part.get(), replace_controls(attachment.name).c_str());
    auto content = wrap_bytes(attachment.data);
    g_mime_part_set_content(part.get(), content.get());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

} // namespace

std::string replace_controls(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (is_control(static_cast<unsigned char>(c)))
            c = '_';
    return out;
}

bool is_safe_message_id(std::string_view id)
{
    // GMime cannot fold inside an identifier: a longer one would make a line over the 998 octets
    // of RFC 5322 §2.1.1 ("In-Reply-To: <…>"), which servers refuse.
    if (id.size() > kMaxMessageIdLength)
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
    const auto length = static_cast<int32_t>(id.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) // ill-formed UTF-8 is no white space and no control: GMime passes it as it is
            continue;
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || u_isUWhiteSpace(c))
            return false;
    }
    return true;
}

std::optional<MediaType> parse_content_type(std::string_view text)
{
    MediaType media;
    skip_blanks(text);
    auto type = take_token(text);
    if (type.empty() || text.empty() || text.front() != '/')
        return std::nullopt;
    text.remove_prefix(1);
    auto subtype = take_token(text);
    if (subtype.empty())
        return std::nullopt;
    media.type = ascii_lower(type);
    media.subtype = ascii_lower(subtype);
    while (true) {
        skip_blanks(text);
        if (text.empty())
            return media;
        if (text.front() != ';')
            return std::nullopt;
        text.remove_prefix(1);
        skip_blanks(text);
        if (text.empty())
            return media; // a trailing ";"
        auto name = take_token(text);
        if (name.empty() || text.empty() || text.front() != '=')
            return std::nullopt;
        text.remove_prefix(1);
        std::string value;
        if (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
            bool closed = false;
            while (!text.empty()) {
                char c = text.front();
                text.remove_prefix(1);
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (text.empty())
                        return std::nullopt;
                    c = text.front();
                    text.remove_prefix(1);
                }
                value += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            auto token = take_token(text);
            if (token.empty())
                return std::nullopt;
            value = std::string(token);
        }
        media.parameters.emplace_back(ascii_lower(name), std::move(value));
    }
}

std::expected<ComposedMessage, BuildError> build_message(const OutgoingMessage& message)
{
    ComposedMessage out;
    out.envelope.from = message.from.address;
    for (const auto* list : {&message.to, &message.cc, &message.bcc})
        for (const auto& mailbox : *list)
            out.envelope.to.push_back(mailbox.address);
    if (out.envelope.from.empty())
        return std::unexpected(BuildError {"missing source address"});
    if (out.envelope.to.empty())
        return std::unexpected(BuildError {"missing destination address"});

    message::ensure_gmime();
    // Without default headers: GMime would put its own Date first and keep our order nowhere.
    GObjectPtr<GMimeMessage> mime(g_mime_message_new(FALSE));
    GMimeObject* object = GMIME_OBJECT(mime.get());

    add_mailboxes(mime.get(), GMIME_ADDRESS_TYPE_FROM, {message.from});
    g_mime_message_set_subject(mime.get(), header_text(message.subject).c_str(), "utf-8");
    const auto seconds = std::chrono::floor<std::chrono::seconds>(message.date.time_since_epoch()).count();
    std::unique_ptr<GDateTime, decltype(&g_date_time_unref)> date(g_date_time_new_from_unix_utc(seconds), g_date_time_unref);
    g_mime_message_set_date(mime.get(), date.get());
    const std::string message_id = "<" + message.message_id + ">";
    g_mime_object_set_header(object, "Message-ID", message_id.c_str(), nullptr);
    add_mailboxes(mime.get(), GMIME_ADDRESS_TYPE_TO, message.to);
    add_mailboxes(mime.get(), GMIME_ADDRESS_TYPE_CC, message.cc);
    if (message.in_reply_to && is_safe_message_id(*message.in_reply_to)) {
        const std::string value = "<" + *message.in_reply_to + ">";
        g_mime_object_set_header(object, "In-Reply-To", value.c_str(), nullptr);
    }
    std::string references;
    for (const auto& reference : message.references) {
        if (reference.size() < 2 || reference.front() != '<' || reference.back() != '>'
            || !is_safe_message_id(std::string_view(reference).substr(1, reference.size() - 2)))
            continue;
        if (!references.empty())
            references += ' ';
        references += reference;
    }
    if (!references.empty())
        g_mime_object_set_header(object, "References", references.c_str(), nullptr);
    g_mime_object_set_header(object, "MIME-Version", "1.0", nullptr);

    auto text = text_part(message.body);
    if (message.attachments.empty()) {
        g_mime_message_set_mime_part(mime.get(), GMIME_OBJECT(text.get()));
    } else {
        GObjectPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
        for (const auto& attachment : message.attachments) {
            auto part = attachment_part(attachment);
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        }
        g_mime_message_set_mime_part(mime.get(), GMIME_OBJECT(mixed.get()));
    }

    std::unique_ptr<GMimeFormatOptions, FormatOptionsFree> options(g_mime_format_options_clone(nullptr));
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(object, options.get(), stream.get()) < 0)
        return std::unexpected(BuildError {"could not write the message"});
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    out.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return out;
}

} // namespace qm::compose
