/*
 * Builds the MessageView of one raw message: it parses the bytes in place, sanitises the HTML body
 * with its inline images embedded, sizes the attachments, and formats the header fields.
 * prepare_message_view drives this in a fixed order: it collects byte-only jobs in a SideWork,
 * starts them, sanitises the HTML meanwhile, and joins them before it reads their results. Header
 * fields mostly come from the last header of each name, with DateReader for the date and
 * format_address for mailboxes. A process-wide flag decides whether remote URLs are rewritten to
 * go through the core.
 */
#include "message/view.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include <gmime/gmime.h>

#include "core/async/runtime.hpp"
#include "core/gobject_ptr.hpp"
#include "core/text.hpp"
#include "http/remote_content.hpp"
#include "message/address_list.hpp"
#include "message/html_sanitize.hpp"
#include "message/html_text.hpp"
#include "message/message_id.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"

namespace qm::message {

namespace {
// Atomic, so a view may be prepared on one thread while another sets the flag. It guards no other
// data, which is why the reader gets by with a relaxed load.
std::atomic<bool> g_remote_content_routed = false;
} // namespace

// Takes effect for views prepared afterwards; a MessageView already built keeps the URLs it has.
void route_remote_content_through_core(bool routed) { g_remote_content_routed = routed; }

namespace {

// Inline images are embedded as base64 text; a message referring to one image many times must
// not multiply it without end.
constexpr std::size_t kImageBudgetFactor = 4;
constexpr std::size_t kImageBudgetExtra = 1 << 20;

// The sizes are compared first, so the comparison stays inside both views, which need not end in a
// null byte.
bool equals_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* last_raw_value(GMimeObject* object, const char* name)
{
    GMimeHeader* header = last_header(object, name);
    return header ? g_mime_header_get_raw_value(header) : nullptr;
}

// An absent header gives a null list, which first_address and format_address_list both treat as
// empty.
GObjectPtr<InternetAddressList> address_header(GMimeObject* object, const char* name)
{
    const char* raw = last_raw_value(object, name);
    return raw ? parse_address_list(nullptr, raw) : nullptr;
}

std::string format_mailbox(InternetAddress* address)
{
    return format_address(address_name(address), address_email(address));
}

// The first address of the list, or of its first group that has one; a bare "<>" is none.
InternetAddress* first_address(InternetAddressList* list)
{
    // Groups are searched recursively, and one without a usable member is passed over: a bare
    // "<>", an empty group and then a mailbox give the mailbox. The result is borrowed from the
    // list, so the list must outlive it.
    for (int i = 0, count = list ? internet_address_list_length(list) : 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address) && names_anyone(address))
            return address;
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            if (InternetAddress* member = first_address(members))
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

    // Reads from left to right and moves m_pos as it goes, so a reader serves for one call. Any
    // field that is missing or out of range makes the whole date absent.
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
        // Letters are taken as one word and only the first three count, so "Jul" and "July" both
        // give 7. Anything else gives 0, which the test below refuses.
        const int month = month_number(word());
        skip();
        // Nine digits at most keep the later arithmetic in seconds well inside 64 bits.
        auto year = number(1, 9);
        // Saved at once, because reading the hour overwrites m_digits.
        const std::size_t year_digits = m_digits;
        skip();
        auto hour = number(1, 2);
        // A failed read above only leaves its value empty and the reading goes on, so all of them
        // are tested here before the first is used.
        if (!day || !month || !year || !hour || !take(':'))
            return std::nullopt;
        auto minute = number(1, 2);
        std::int64_t second = 0;
        // "10:52" means second 0, but a second colon must be followed by digits.
        if (take(':')) {
            auto s = number(1, 2);
            if (!s)
                return std::nullopt;
            second = *s;
        }
        // Second 60 is let through for a leap second; instant() carries it into the next minute.
        if (!minute || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60)
            return std::nullopt;
        // The number of digits written decides, not the value: 49 becomes 2049, 50 becomes 1950
        // and 103 becomes 2003, while 0049 stays 49.
        std::int64_t y = *year;
        if (year_digits == 2)
            y += y < 50 ? 2000 : 1900;
        else if (year_digits == 3)
            y += 1900;
        skip();
        auto zone = zone_offset();
        if (!zone)
            return std::nullopt;
        // The offset is subtracted to get from local time to UTC: 10:00 at +0200 is 08:00.
        return instant(y, month, *day, *hour, *minute, second) - *zone;
    }

private:
    // Seconds since the epoch of a proleptic Gregorian date and time in UTC.
    static std::int64_t instant(std::int64_t year, int month, std::int64_t day, std::int64_t hour, std::int64_t minute,
        std::int64_t second)
    {
        // Years are counted from March, so January and February belong to the year before and the
        // leap day comes last. The 4800 keeps the divisions on positive numbers.
        const std::int64_t a = month < 3 ? 1 : 0;
        const std::int64_t y = year + 4800 - a;
        // Days before the month in a year that starts in March: March gives 769 / 2048 = 0, April
        // 63488 / 2048 = 31.
        const std::int64_t month_days = ((month + 12 * a - 3) * 62719 + 769) / 2048;
        const std::int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + month_days + day - 1;
        // The constant is the epoch on this scale: for 1 January 1970, y is 6769, month_days 306
        // and days 2472632, and 2472632 * 86400 = 213635404800, so the result is 0.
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
            // "+0530" splits into 5 and 30, which gives 18000 + 1800 = 19800 seconds.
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
        // Zone names must match whole. When the text here starts with no letter, as in "0200"
        // without a sign, the name is empty and the date is refused.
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
        // A parenthesis left open swallows the rest of the text, while a ")" outside a comment
        // stops the scan.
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

    // Digits beyond max_digits are left for the next read: with a limit of 2, "123" gives 12 and
    // leaves "3". m_digits changes only on success.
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

    // Borrowed from the header's raw value, which must outlive the reader.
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
    // Takes GMime's decoded value, not the raw one. A Subject header that is present but empty
    // gives an empty text, an absent one gives none.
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
        // The identifiers belong to the parsed list, so they are copied out before it is freed.
        for (int i = 0, count = g_mime_references_length(references); i < count; ++i)
            out.emplace_back(g_mime_references_get_message_id(references, i));
        g_mime_references_free(references);
    }
    return out;
}

std::string data_url(std::string_view mime_type, std::string_view bytes)
{
    // Base64 makes four characters of every three bytes, so the embedded image is a third larger
    // than its content. The buffer comes from GLib and must go back through g_free.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = "data:" + std::string(mime_type) + ";base64," + encoded;
    g_free(encoded);
    return out;
}

// The part of a view that needs no GMime object, only bytes: the sizes of clean base64 and the
// quote text of an HTML body. When it is large it runs on another thread while this one
// sanitises the HTML; the thread is waited for before anything it reads can go.
class SideWork {
public:
    // Input, to be filled in before start() and left alone until finish(). The views own nothing,
    // so the bytes must outlive the work.
    std::vector<std::string_view> encoded;
    std::shared_ptr<const std::string> quoted_html; // converted to text when set

    // Runs parallel to `encoded`: sizes[i] belongs to encoded[i], and is empty where
    // clean_base64_size gives no size.
    std::vector<std::optional<std::uint64_t>> sizes;
    std::optional<std::string> quote;

    void start()
    {
        std::size_t bytes = quoted_html ? quoted_html->size() : 0;
        for (auto text : encoded)
            bytes += text.size();
        // Small work runs right here. m_done then stays invalid, so finish() has nothing to wait
        // for and an exception leaves through start() itself.
        if (bytes < kWorthAThread) {
            run();
            return;
        }
        // The task shares ownership of the promise, so it stays alive until set_value has
        // returned, even if the waiting thread has already moved on.
        auto done = std::make_shared<std::promise<void>>();
        m_done = done->get_future();
        // The task captures `this`, so the object must stay where it is until the task is done.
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
        // get() also empties the future, so a second finish() or the destructor does not wait
        // again.
        if (m_done.valid())
            m_done.get();
    }

    ~SideWork()
    {
        // Reached with a valid future when an exception, for instance from the sanitiser, skips
        // finish(). wait() does not rethrow, which a destructor could not afford.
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
    // A double quote inside the name would end the quoted form early, so it becomes an apostrophe:
    // A "B" C turns into "A 'B' C".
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
            if (names_anyone(address))
                out.push_back(format_mailbox(address));
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // Members take the group's place in the list, and the group's own name is dropped.
            auto members = format_address_list(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
            out.insert(out.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
        }
    }
    return out;
}

Result<MessageView> prepare_message_view(std::uint32_t uid, std::string_view raw)
{
    // `raw` outlives the parsed message: no copy of a large message's bytes.
    QM_TRY(auto message, parse_message_in_place(raw));
    // The parts point into the tree that `message` owns, so `message` has to stay alive until the
    // end.
    ViewParts parts = view_parts(message);
    MessageView view;
    view.uid = uid;

    // The HTML part decoded once: sanitised, and the quote text when it is the text body too.
    std::shared_ptr<const std::string> html_text;
    if (parts.html)
        html_text = std::make_shared<const std::string>(part_text(parts.html->part));
    // The same part serves as both bodies, so its text can be made from html_text without decoding
    // the part again.
    const bool quote_from_html = parts.html && parts.text && parts.text->part == parts.html->part;

    // Declared after the data it reads, so it is destroyed first and its destructor waits while
    // that data still exists.
    SideWork side;
    std::vector<const AttachmentPart*> listed;
    // With three listed parts of which the first and third are base64 in memory, this holds 0,
    // none, 1.
    std::vector<std::optional<std::size_t>> side_index; // of each listed part's size in side.sizes
    InlineImageMap images;
    for (const auto& part : parts.attachments) {
        // Without an HTML body nothing can show the image, so it is listed as an ordinary
        // attachment instead.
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
    // From here to finish() the fields of `side` may be in use on another thread. Whatever needs
    // GMime objects stays on this one, since reading a part moves its stream.
    side.start();

    if (parts.html) {
        // A raw message of 100,000 bytes gets 400,000 + 1,048,576 = 1,448,576.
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
    // Must come before sizes and quote are read below; it also brings an exception from the other
    // thread here.
    side.finish();

    for (std::size_t i = 0; i < listed.size(); ++i) {
        const AttachmentPart& part = *listed[i];
        std::optional<std::uint64_t> size;
        // Parts that were not handed over, or whose size came back empty, are measured by
        // part_content_size on this thread.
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
    // Copied before the move below empties it. The quote text is set even when HTML is shown,
    // whereas view.text is filled only without HTML.
    view.quote_text = text.value_or(std::string());
    if (!view.html)
        view.text = std::move(text);

    GMimeObject* headers = GMIME_OBJECT(message.gmime());
    view.subject = header_subject(headers);
    {
        auto from = address_header(headers, "From");
        if (InternetAddress* first = first_address(from.get())) {
            view.from = format_mailbox(first);
            // A sender with a name but no e-mail still sets view.from and leaves from_address
            // absent.
            if (auto email = address_email(first))
                view.from_address = lower_case(*email);
        }
    }
    // The temporary list lives until the end of the statement, and the result holds its own
    // strings.
    view.to = format_address_list(address_header(headers, "To").get());
    view.cc = format_address_list(address_header(headers, "Cc").get());
    view.reply_to = format_address_list(address_header(headers, "Reply-To").get());
    // A date that cannot be read leaves the field empty and does not fail the view.
    view.date = header_date(headers);
    // Read from the raw bytes, not from the parsed headers, so that it has the same normal form as
    // stored identifiers.
    view.message_id = message_id_from_raw({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    view.references = header_references(headers);
    return view;
}

} // namespace qm::message
