/*
 * Turns one parsed FETCH reply into the row a message list shows, using GMime to read the header
 * bytes. A HeaderParser holds the parser options and makes sure GMime is initialized, so one has
 * to exist before summary_from_fetch can be called. That function first copies the UID, flags and
 * size from the reply, then parses the header and fills in the sender, recipients, subject, date
 * and Message-ID. A part that is missing or unreadable leaves its field unset, and only a missing
 * UID gives no result.
 */
#include "imap/header_summary.hpp"

#include <memory>
#include <mutex>

#include <gmime/gmime.h>

#include "core/gobject_ptr.hpp"
#include "message/address_list.hpp"
#include "message/message_id.hpp"
#include "message/parsed_message.hpp"

namespace qm::imap {
namespace {

// The once_flag makes initialization run a single time even when several HeaderParser objects are
// constructed on different threads at once.
void ensure_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GFreeString {
    void operator()(char* p) const { g_free(p); }
};

// Building a std::string from a null pointer is undefined, so null becomes an absent value here;
// an empty string stays present.
std::optional<std::string> text_of(const char* s)
{
    if (!s)
        return std::nullopt;
    return std::string(s);
}

// The first address of a list: the first entry, or for groups the first member of the first
// group that has any; a bare "<>" is none.
InternetAddress* first_mailbox(InternetAddressList* list)
{
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        // A mailbox that names nobody is passed over rather than ending the search, so a usable
        // address later in the list can still be found.
        if (INTERNET_ADDRESS_IS_MAILBOX(address) && message::names_anyone(address))
            return address;
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            if (auto* inner = first_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))))
                return inner;
        }
    }
    return nullptr;
}

// Groups are flattened: members appear in order and the group's own name does not. `any` is shared
// with the recursive calls so that the separator is right across group borders: a mailbox A
// followed by a group holding B and C gives "A, B, C".
void append_display(InternetAddressList* list, std::string& out, bool& any)
{
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            append_display(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, any);
            continue;
        }
        // The display name is preferred and the address is the fallback; an entry with neither
        // adds no text and no separator.
        auto text = message::address_name(address);
        if (!text)
            text = message::address_email(address);
        if (!text)
            continue;
        if (any)
            out += ", ";
        out += *text;
        any = true;
    }
}

} // namespace

HeaderParser::HeaderParser()
{
    ensure_gmime();
    m_options = g_mime_parser_options_new();
}

HeaderParser::~HeaderParser() { g_mime_parser_options_free(m_options); }

std::optional<FetchedHeader> summary_from_fetch(const HeaderParser& parser, const FetchData& reply, std::string_view folder)
{
    if (!reply.uid)
        return std::nullopt;
    FetchedHeader out;
    out.summary.account.clear();
    out.summary.folder = std::string(folder);
    out.summary.uid = *reply.uid;
    // Without a FLAGS item has_flag answers false, so the message counts as unread.
    out.summary.unread = !reply.has_flag("\\Seen");
    out.size = reply.size.value_or(0);
    // A reply without header data, such as one carrying only flags, still gives a result with UID,
    // unread state and size.
    if (!reply.header)
        return out;

    const std::string_view header
        = std::string_view(*reply.header).substr(message::header_block_start(*reply.header));
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(header.data(), header.size()));
    GObjectPtr<GMimeParser> mime_parser(g_mime_parser_new_with_stream(stream.get()));
    // The variable `message` does not hide the namespace of that name: lookup of a name before
    // "::" ignores variables, so message::address_name below still resolves.
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(mime_parser.get(), parser.options()));
    if (!message)
        return out;

    // Walk the whole list so that the last occurrence of each header wins.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    // These pointers are borrowed from the header list, so `message` has to stay alive until the
    // last of them has been read.
    GMimeHeader *from = nullptr, *to = nullptr, *subject = nullptr, *date = nullptr, *message_id = nullptr;
    int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        if (!name)
            continue;
        if (!g_ascii_strcasecmp(name, "From"))
            from = header;
        else if (!g_ascii_strcasecmp(name, "To"))
            to = header;
        else if (!g_ascii_strcasecmp(name, "Subject"))
            subject = header;
        else if (!g_ascii_strcasecmp(name, "Date"))
            date = header;
        else if (!g_ascii_strcasecmp(name, "Message-ID"))
            message_id = header;
    }

    if (from) {
        if (const char* raw = g_mime_header_get_raw_value(from)) {
            auto list = message::parse_address_list(parser.options(), raw);
            if (list) {
                if (auto* mailbox = first_mailbox(list.get())) {
                    if (auto name = message::address_name(mailbox))
                        out.summary.from_name = std::string(*name);
                    if (auto addr = message::address_email(mailbox))
                        out.summary.from_address = std::string(*addr);
                }
            }
        }
    }
    // A list that parses but has nobody to show, such as an empty group, gives an empty string; an
    // absent field means there was no To header or it could not be parsed.
    if (to) {
        const char* raw = g_mime_header_get_raw_value(to);
        auto list = raw ? message::parse_address_list(parser.options(), raw) : nullptr;
        if (list) {
            std::string display;
            bool any = false;
            append_display(list.get(), display, any);
            out.summary.to_display = std::move(display);
        }
    }
    if (subject)
        out.summary.subject = text_of(g_mime_header_get_value(subject));
    if (date) {
        if (const char* value = g_mime_header_get_value(date)) {
            // The decoded date is a new reference and has to be released here. Converting to Unix
            // time applies the zone offset: 01:00:00 +0100 on 1 January 1970 becomes 0.
            if (GDateTime* when = g_mime_utils_header_decode_date(value)) {
                out.summary.date = g_date_time_to_unix(when);
                g_date_time_unref(when);
            }
        }
    }
    if (message_id) {
        if (const char* value = g_mime_header_get_value(message_id))
            out.summary.message_id = message::normalize_message_id(value);
    }
    return out;
}

} // namespace qm::imap
