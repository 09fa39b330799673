// Parses complete responses (RFC 3501 §7, §9) into typed values. Pure: no I/O, no state between
// calls. Unknown items and untagged data are skipped, not refused.
#include <algorithm>
#include <charconv>
#include <ostream>

#include "imap/response.hpp"

namespace qm::imap {
namespace {

// Independent of the locale, so protocol words compare the same everywhere. Bytes outside a to z,
// UTF-8 bytes included, pass through unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_upper);
    return out;
}

// A forward-only reader over one response. It does not own the text, so the text must outlive the
// cursor and the views that atom, astring_atom and rest return; quoted, literal and bracketed
// return copies. The position never passes the end of the text, which the size subtractions below
// rely on.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    // The end of the text reads as a NUL byte, and a NUL in the data looks the same. That is why
    // accept and expect_space also ask at_end.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    std::size_t pos() const { return m_pos; }
    std::string_view rest() const { return m_text.substr(std::min(m_pos, m_text.size())); }

    // Reports the current offset and at most 40 bytes from there, so the position should still be
    // at the offending text when this is called.
    ClientError error(std::string_view what) const
    {
        std::string near(m_text.substr(std::min(m_pos, m_text.size()), 40));
        return ClientError::parse(std::string(what) + " at offset " + std::to_string(m_pos) + " near \"" + near + "\"");
    }

    bool accept(char c)
    {
        if (peek() != c || at_end())
            return false;
        ++m_pos;
        return true;
    }

    ClientResult<void> expect(char c)
    {
        if (!accept(c))
            return std::unexpected(error(std::string("expected '") + c + "'"));
        return {};
    }

    void skip_spaces()
    {
        while (!at_end() && m_text[m_pos] == ' ')
            ++m_pos;
    }

    // Requires at least one space but takes a whole run of them, so servers that pad their answers
    // are still understood.
    ClientResult<void> expect_space()
    {
        if (peek() != ' ' || at_end())
            return std::unexpected(error("expected a space"));
        skip_spaces();
        return {};
    }

    // An atom, a flag (with its leading backslash) or a number: up to a delimiter.
    std::string_view atom()
    {
        // The result may be empty, and callers that need a word check for that. Stopping at '['
        // splits "BODY[HEADER]" into "BODY" and a section left for bracketed. The cast to unsigned
        // keeps bytes from 0x80 up from looking like control characters where char is signed.
        std::size_t start = m_pos;
        while (!at_end()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '"'
                || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                break;
            ++m_pos;
        }
        return m_text.substr(start, m_pos - start);
    }

    // An astring may also contain ']' (RFC 3501 ASTRING-CHAR).
    std::string_view astring_atom()
    {
        // Brackets are part of the word here, so a mailbox name such as a[1] is read whole, where
        // atom would stop after "a".
        std::size_t start = m_pos;
        while (!at_end()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || static_cast<unsigned char>(c) < 0x20
                || c == 0x7f)
                break;
            ++m_pos;
        }
        return m_text.substr(start, m_pos - start);
    }

    // The whole atom has to be a number that fits: "12a" fails because conversion stops before the
    // end, and 4294967296 fails because it overflows.
    ClientResult<std::uint32_t> number32()
    {
        auto digits = atom();
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            // Steps back over the atom so that the error quotes the bad number and not the text
            // after it.
            m_pos -= digits.size();
            return std::unexpected(error("expected a 32-bit number"));
        }
        return value;
    }

    ClientResult<std::string> quoted()
    {
        QM_TRY_VOID(expect('"'));
        std::string out;
        while (!at_end()) {
            char c = m_text[m_pos++];
            if (c == '"')
                return out;
            // A backslash makes the next byte plain data, so an escaped quote does not end the
            // string and the backslash itself is dropped.
            if (c == '\\') {
                if (at_end())
                    break;
                c = m_text[m_pos++];
            }
            out += c;
        }
        return std::unexpected(error("unterminated quoted string"));
    }

    // Reads {N}, a line end and then N raw bytes, which may hold quotes, parentheses or line ends.
    // "{5}" with its line end and "hello" gives "hello" and leaves the cursor right after the "o".
    ClientResult<std::string> literal()
    {
        QM_TRY_VOID(expect('{'));
        std::size_t start = m_pos;
        while (!at_end() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
            ++m_pos;
        std::size_t size = 0;
        auto [end, ec] = std::from_chars(m_text.data() + start, m_text.data() + m_pos, size);
        if (start == m_pos || ec != std::errc())
            return std::unexpected(error("malformed literal size"));
        // The '+' of the {N+} form and the CR before the LF are both optional here.
        accept('+');
        QM_TRY_VOID(expect('}'));
        accept('\r');
        QM_TRY_VOID(expect('\n'));
        // Compares with the bytes left instead of adding size to the position, since that sum
        // could wrap around for a huge announced size.
        if (m_text.size() - m_pos < size)
            return std::unexpected(error("literal shorter than announced"));
        std::string out(m_text.substr(m_pos, size));
        m_pos += size;
        return out;
    }

    // Consumes input only on success. The byte after the word is checked so that an atom like
    // "NILS" is not cut in two; the end of the text counts as a delimiter.
    bool accept_nil()
    {
        if (m_text.size() - m_pos >= 3 && upper(m_text.substr(m_pos, 3)) == "NIL") {
            char after = m_pos + 3 < m_text.size() ? m_text[m_pos + 3] : ' ';
            if (after == ' ' || after == ')' || after == '(') {
                m_pos += 3;
                return true;
            }
        }
        return false;
    }

    ClientResult<std::optional<std::string>> nstring()
    {
        if (peek() == '"')
            return quoted();
        if (peek() == '{')
            return literal();
        // NIL is tested before atoms, or it would come back as the text "NIL". A quoted "NIL" was
        // already taken as a string above. Any other bare atom is accepted as a string, too.
        if (accept_nil())
            return std::nullopt;
        auto text = atom();
        if (text.empty())
            return std::unexpected(error("expected a string or NIL"));
        return std::string(text);
    }

    // There is no NIL test, so a mailbox written as the bare word NIL keeps that as its name.
    ClientResult<std::string> astring()
    {
        if (peek() == '"')
            return quoted();
        if (peek() == '{')
            return literal();
        auto text = astring_atom();
        if (text.empty())
            return std::unexpected(error("expected a string"));
        return std::string(text);
    }

    // Any value: a parenthesised list, a string, a literal or an atom; bracketed sections in atoms
    // (BODY[...]) are taken whole.
    ClientResult<void> skip_value()
    {
        // Each element is skipped by a recursive call, which handles nested lists such as a body
        // structure.
        if (peek() == '(') {
            ++m_pos;
            for (;;) {
                skip_spaces();
                if (at_end())
                    return std::unexpected(error("unterminated list"));
                if (accept(')'))
                    return {};
                QM_TRY_VOID(skip_value());
            }
        }
        if (peek() == '"') {
            QM_TRY_VOID(quoted());
            return {};
        }
        if (peek() == '{') {
            QM_TRY_VOID(literal());
            return {};
        }
        // Alternates between plain text and bracketed sections: BODY[HEADER]<0> is taken as
        // "BODY", then "[HEADER]", then "<0>".
        std::size_t start = m_pos;
        for (;;) {
            atom();
            if (peek() == '[') {
                QM_TRY_VOID(bracketed());
                continue;
            }
            break;
        }
        // Taking nothing has to be an error. On a stray ']' the list loop above would otherwise
        // call this again at the same position forever.
        if (m_pos == start)
            return std::unexpected(error("unexpected character"));
        return {};
    }

    // "[...]", returning the text inside; quoted strings inside may hold ']'.
    ClientResult<std::string> bracketed()
    {
        QM_TRY_VOID(expect('['));
        std::size_t start = m_pos;
        // Counts open parentheses, because a ']' within a parenthesised field list does not close
        // the section.
        int depth = 0;
        while (!at_end()) {
            char c = m_text[m_pos];
            // Moves past the string as a unit. The returned text is cut from the input, so it
            // still has the quotes and any backslashes.
            if (c == '"') {
                QM_TRY_VOID(quoted());
                continue;
            }
            if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            else if (c == ']' && depth <= 0) {
                std::string inside(m_text.substr(start, m_pos - start));
                ++m_pos;
                return inside;
            }
            ++m_pos;
        }
        return std::unexpected(error("unterminated '['"));
    }

    // Reads flags and mailbox attributes; "()" gives an empty list. No separate end check is
    // needed, since at the end of the text atom returns nothing and that is reported as an error.
    ClientResult<std::vector<std::string>> atom_list()
    {
        QM_TRY_VOID(expect('('));
        std::vector<std::string> out;
        for (;;) {
            skip_spaces();
            if (accept(')'))
                return out;
            auto item = atom();
            if (item.empty())
                return std::unexpected(error("expected a flag"));
            out.emplace_back(item);
        }
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Matches in any letter case. No value means that the word is not a status, which untagged uses to
// go on to the data keywords.
std::optional<Status> status_from(std::string_view word)
{
    auto w = upper(word);
    if (w == "OK")
        return Status::Ok;
    if (w == "NO")
        return Status::No;
    if (w == "BAD")
        return Status::Bad;
    if (w == "PREAUTH")
        return Status::Preauth;
    if (w == "BYE")
        return Status::Bye;
    return std::nullopt;
}

// After the status word: [SP "[" code "]"] [SP text].
ClientResult<StatusResponse> status_tail(Cursor& in, std::optional<std::string> tag, Status status)
{
    // For "[UIDVALIDITY 42] ready" the code gets the name UIDVALIDITY and the args "42", and the
    // text is "ready". When there is no code, all that follows the spaces is text.
    StatusResponse response {std::move(tag), status, std::nullopt, {}};
    in.skip_spaces();
    if (in.peek() == '[') {
        QM_TRY(auto inside, in.bracketed());
        auto space = inside.find(' ');
        // Without a space, substr(0, npos) takes the whole inside as the name and args stays
        // empty. Only the name is upper-cased, as the arguments may depend on letter case.
        ResponseCode code {upper(inside.substr(0, space)), space == std::string::npos ? "" : inside.substr(space + 1)};
        response.code = std::move(code);
        in.skip_spaces();
    }
    response.text = std::string(in.rest());
    return response;
}

// NIL, or "(" followed by parenthesised groups and ")", each group read by `group` after its "(",
// through its ")". "()" reads as NIL.
template <class Item, class ReadGroup>
ClientResult<std::vector<Item>> nil_or_groups(Cursor& in, ReadGroup group)
{
    // `group` must consume its own closing parenthesis. If it did not, the loop would take that
    // one as the end of the whole list and stop after the first group.
    std::vector<Item> out;
    if (in.accept_nil())
        return out;
    QM_TRY_VOID(in.expect('('));
    for (;;) {
        in.skip_spaces();
        if (in.accept(')'))
            return out;
        QM_TRY_VOID(in.expect('('));
        in.skip_spaces();
        QM_TRY(auto item, group(in));
        out.push_back(std::move(item));
    }
}

ClientResult<std::vector<Address>> address_list(Cursor& in)
{
    // The four fields come in a fixed order and each may be NIL, but none may be left out.
    return nil_or_groups<Address>(in, [](Cursor& group) -> ClientResult<Address> {
        Address address;
        QM_TRY(address.name, group.nstring());
        QM_TRY_VOID(group.expect_space());
        QM_TRY(address.adl, group.nstring());
        QM_TRY_VOID(group.expect_space());
        QM_TRY(address.mailbox, group.nstring());
        QM_TRY_VOID(group.expect_space());
        QM_TRY(address.host, group.nstring());
        group.skip_spaces();
        QM_TRY_VOID(group.expect(')'));
        return address;
    });
}

ClientResult<Envelope> envelope(Cursor& in)
{
    Envelope env;
    QM_TRY_VOID(in.expect('('));
    in.skip_spaces();
    QM_TRY(env.date, in.nstring());
    QM_TRY_VOID(in.expect_space());
    QM_TRY(env.subject, in.nstring());
    // The order of these pointers is the order of the lists in the response. Changing it would put
    // addresses into the wrong fields without any error.
    for (auto* list : {&env.from, &env.sender, &env.reply_to, &env.to, &env.cc, &env.bcc}) {
        QM_TRY_VOID(in.expect_space());
        QM_TRY(*list, address_list(in));
    }
    QM_TRY_VOID(in.expect_space());
    QM_TRY(env.in_reply_to, in.nstring());
    QM_TRY_VOID(in.expect_space());
    QM_TRY(env.message_id, in.nstring());
    in.skip_spaces();
    QM_TRY_VOID(in.expect(')'));
    return env;
}

// Items may come in any order. When UID, FLAGS, RFC822.SIZE or ENVELOPE is repeated the last one
// stays, while header and body keep the first value that has data.
ClientResult<FetchData> fetch(Cursor& in, std::uint32_t sequence)
{
    FetchData data;
    data.sequence = sequence;
    QM_TRY_VOID(in.expect('('));
    for (;;) {
        in.skip_spaces();
        if (in.accept(')'))
            return data;
        if (in.at_end())
            return std::unexpected(in.error("unterminated FETCH"));
        std::string name = upper(in.atom());
        if (name.empty())
            return std::unexpected(in.error("expected a FETCH item"));
        // Whether a section was present matters, not just its text: BODY[] has an empty section
        // and carries the message, while BODY without brackets has none and is skipped as a
        // structure.
        std::optional<std::string> section;
        bool partial = false;
        if (in.peek() == '[') {
            QM_TRY(section, in.bracketed());
            if (in.accept('<')) {
                // A partial fetch ("<origin>") is never the whole header or message.
                partial = true;
                // The origin is only passed over; that it is there at all is what counts.
                while (in.peek() >= '0' && in.peek() <= '9')
                    in.accept(in.peek());
                QM_TRY_VOID(in.expect('>'));
            }
        }
        QM_TRY_VOID(in.expect_space());
        if (name == "UID" && !section) {
            QM_TRY(data.uid, in.number32());
        } else if (name == "FLAGS" && !section) {
            QM_TRY(data.flags, in.atom_list());
        } else if (name == "RFC822.SIZE" && !section) {
            QM_TRY(data.size, in.number32());
        } else if (name == "ENVELOPE" && !section) {
            QM_TRY(data.envelope, envelope(in));
        } else if ((name == "BODY" || name == "BINARY") && section) {
            // The value is read before deciding whether to keep it, because the cursor has to move
            // past it in any case.
            QM_TRY(auto value, in.nstring());
            auto part = upper(*section);
            // BINARY sections, partial data and NIL are dropped, so a later complete item can
            // still fill the field.
            if (partial || name != "BODY" || !value)
                continue;
            // Only the exact sections HEADER and the empty one are kept. A section such as
            // HEADER.FIELDS (...) or 1.2 matches neither and its data is discarded.
            if (part == "HEADER" && !data.header)
                data.header = std::move(value);
            else if (part.empty() && !data.body)
                data.body = std::move(value);
        } else if (name == "RFC822.HEADER" && !section) {
            QM_TRY(auto value, in.nstring());
            if (value && !data.header)
                data.header = std::move(value);
        } else if (name == "RFC822" && !section) {
            QM_TRY(auto value, in.nstring());
            if (value && !data.body)
                data.body = std::move(value);
        } else {
            // Takes unknown items as well as known names in an unexpected form, such as BODY
            // without a section, so that the items after them are still read.
            QM_TRY_VOID(in.skip_value());
        }
    }
}

ClientResult<ListData> list(Cursor& in)
{
    ListData data;
    QM_TRY(data.attributes, in.atom_list());
    QM_TRY_VOID(in.expect_space());
    // NIL means that the server has no hierarchy for this name. Otherwise the delimiter must be
    // quoted, and quoted undoes the escaping, so an escaped backslash arrives as one character.
    if (!in.accept_nil()) {
        QM_TRY(auto delimiter, in.quoted());
        data.delimiter = std::move(delimiter);
    }
    QM_TRY_VOID(in.expect_space());
    QM_TRY(data.name, in.astring());
    return data; // LIST-EXTENDED data after the name is not used
}

// Namespace = nil / "(" 1*( "(" string SP (quoted / nil) *(extension) ")" ) ")"   (RFC 2342 §5)
// "()" is not valid there, but says the same as NIL.
ClientResult<std::vector<NamespaceDescription>> namespaces(Cursor& in)
{
    return nil_or_groups<NamespaceDescription>(in, [](Cursor& group) -> ClientResult<NamespaceDescription> {
        NamespaceDescription description;
        // The prefix must be a real string: NIL or a bare atom fails in quoted.
        if (group.peek() == '{') {
            QM_TRY(description.prefix, group.literal());
        } else {
            QM_TRY(description.prefix, group.quoted());
        }
        QM_TRY_VOID(group.expect_space());
        if (!group.accept_nil()) {
            QM_TRY(auto delimiter, group.quoted());
            description.delimiter = std::move(delimiter);
        }
        // Skips extension values up to the closing parenthesis. The end check gives a clear error
        // when the text stops early.
        for (;;) {
            group.skip_spaces();
            if (group.accept(')'))
                return description;
            if (group.at_end())
                return std::unexpected(group.error("unterminated namespace"));
            QM_TRY_VOID(group.skip_value());
        }
    });
}

ClientResult<NamespaceData> namespace_data(Cursor& in)
{
    NamespaceData data;
    // Servers send the three in this order. For (("INBOX." ".")) NIL NIL, personal gets one entry
    // and the other two stay empty. An error in any of them discards those already read.
    for (auto* list : {&data.personal, &data.other, &data.shared}) {
        QM_TRY_VOID(in.expect_space());
        QM_TRY(*list, namespaces(in));
    }
    return data;
}

// Chooses by the first word: a number leads to message data, a status word to a status response,
// and anything else is looked up as a keyword. "* 3 EXISTS" becomes ExistsData with count 3.
ClientResult<Response> untagged(Cursor& in)
{
    auto first = in.atom();
    if (first.empty())
        return std::unexpected(in.error("expected untagged data"));
    if (first[0] >= '0' && first[0] <= '9') {
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), number);
        // Refuses overflow and trailing characters, so "3x" is not taken for message 3.
        if (ec != std::errc() || end != first.data() + first.size())
            return std::unexpected(in.error("malformed message number"));
        QM_TRY_VOID(in.expect_space());
        auto keyword = upper(in.atom());
        if (keyword == "EXISTS")
            return ExistsData {number};
        if (keyword == "EXPUNGE")
            return ExpungeData {number};
        if (keyword == "FETCH") {
            QM_TRY_VOID(in.expect_space());
            QM_TRY(auto data, fetch(in, number));
            return data;
        }
        // Covers numbered data such as RECENT; the number is dropped and the rest of the line is
        // not examined.
        return OtherData {keyword};
    }
    auto keyword = upper(first);
    if (auto status = status_from(keyword)) {
        QM_TRY(auto response, status_tail(in, std::nullopt, *status));
        return response;
    }
    if (keyword == "CAPABILITY") {
        CapabilityData data;
        for (;;) {
            in.skip_spaces();
            if (in.at_end())
                return data;
            // A capability may contain '=' and brackets, so the wider word reader is used. An
            // empty result means that the cursor stands on a delimiter, and without the error the
            // loop would never advance.
            auto cap = in.astring_atom();
            if (cap.empty())
                return std::unexpected(in.error("malformed capability"));
            data.capabilities.emplace_back(cap);
        }
    }
    if (keyword == "LIST") {
        QM_TRY_VOID(in.expect_space());
        QM_TRY(auto data, list(in));
        return data;
    }
    if (keyword == "NAMESPACE") {
        // The framer has taken the whole response, so a session that reads on stays in step; the
        // folder list is then read without a prefix rather than not at all.
        auto data = namespace_data(in);
        // Unlike other failures, this one becomes an ordinary value holding the error text, so
        // parse_response succeeds.
        if (!data)
            return NamespaceData {.unreadable = std::move(data.error().text)};
        return std::move(*data);
    }
    // What follows an unused keyword is not looked at, so its contents cannot cause a parse error.
    return OtherData {keyword};
}

} // namespace

bool equals_ignore_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::ranges::equal(a, b, [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

bool ListData::has_attribute(std::string_view attribute) const
{
    return std::ranges::any_of(attributes, [&](const std::string& a) { return equals_ignore_case(a, attribute); });
}

// False both when the reply had no FLAGS item and when the list lacks the flag; a caller that must
// tell these apart has to look at `flags`.
bool FetchData::has_flag(std::string_view flag) const
{
    return flags && std::ranges::any_of(*flags, [&](const std::string& f) { return equals_ignore_case(f, flag); });
}

// The first byte decides: '+' is a continuation, '*' is untagged, and anything else has to be a
// tag followed by a status, as in "A1 OK done". An empty response fails for want of a tag.
ClientResult<Response> parse_response(std::string_view bytes)
{
    Cursor in(bytes);
    if (in.accept('+')) {
        // At most one space is removed; further ones belong to the text.
        in.accept(' ');
        return Continuation {std::string(in.rest())};
    }
    if (in.accept('*')) {
        QM_TRY_VOID(in.expect_space());
        return untagged(in);
    }
    auto tag = in.atom();
    if (tag.empty())
        return std::unexpected(in.error("expected a tag"));
    QM_TRY_VOID(in.expect_space());
    auto word = in.atom();
    auto status = status_from(word);
    if (!status)
        return std::unexpected(in.error("expected a completion status"));
    QM_TRY(auto response, status_tail(in, std::string(tag), *status));
    return response;
}

std::ostream& operator<<(std::ostream& out, Status status)
{
    // Indexed by the enum value, so the names must stay in the order of Status and a new status
    // needs an entry here.
    static constexpr const char* names[] = {"OK", "NO", "BAD", "PREAUTH", "BYE"};
    return out << names[static_cast<int>(status)];
}

namespace {

// An absent value prints as NIL without quotes, which keeps it distinct from the string "NIL". The
// text is written as it is, without escaping.
void print_opt(std::ostream& out, const std::optional<std::string>& value)
{
    if (value)
        out << '"' << *value << '"';
    else
        out << "NIL";
}

// Mirrors the field order of the wire format, but encloses the list in square brackets, and an
// empty list prints as "[]".
void print_addresses(std::ostream& out, const std::vector<Address>& list)
{
    out << '[';
    for (const auto& a : list) {
        out << '(';
        print_opt(out, a.name);
        out << ' ';
        print_opt(out, a.adl);
        out << ' ';
        print_opt(out, a.mailbox);
        out << ' ';
        print_opt(out, a.host);
        out << ')';
    }
    out << ']';
}

void print_list(std::ostream& out, const std::vector<std::string>& items)
{
    out << '(';
    for (std::size_t i = 0; i < items.size(); ++i)
        out << (i ? " " : "") << items[i];
    out << ')';
}

} // namespace

std::ostream& operator<<(std::ostream& out, const Response& response)
{
    // The lambda is compiled once for each alternative, and `if constexpr` drops the branches
    // whose members that type lacks. The last branch serves OtherData; a new alternative without
    // its own branch would land there and fail to compile unless it has a printable `keyword`.
    std::visit(
        [&out](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, StatusResponse>) {
                // An untagged response shows "*" for its tag. A tagged one looks like Status{A1 OK
                // [READ-WRITE] "done"}, with a space inside the brackets only when the code has
                // arguments.
                out << "Status{" << (r.tag ? *r.tag : "*") << ' ' << r.status;
                if (r.code)
                    out << " [" << r.code->name << (r.code->args.empty() ? "" : " ") << r.code->args << ']';
                out << " \"" << r.text << "\"}";
            } else if constexpr (std::is_same_v<T, Continuation>) {
                out << "Continuation{\"" << r.text << "\"}";
            } else if constexpr (std::is_same_v<T, CapabilityData>) {
                out << "Capability";
                print_list(out, r.capabilities);
            } else if constexpr (std::is_same_v<T, ExistsData>) {
                out << "Exists{" << r.count << '}';
            } else if constexpr (std::is_same_v<T, ExpungeData>) {
                out << "Expunge{" << r.sequence << '}';
            } else if constexpr (std::is_same_v<T, ListData>) {
                out << "List{";
                print_list(out, r.attributes);
                out << ' ';
                print_opt(out, r.delimiter);
                out << " \"" << r.name << "\"}";
            } else if constexpr (std::is_same_v<T, NamespaceData>) {
                out << "Namespace{";
                for (const auto* list : {&r.personal, &r.other, &r.shared}) {
                    // Comparing addresses finds the first list, which gets no space before it. One
                    // personal namespace prints as Namespace{[("INBOX." ".")] [] []}.
                    out << (list == &r.personal ? "" : " ") << '[';
                    for (const auto& n : *list) {
                        out << "(\"" << n.prefix << "\" ";
                        print_opt(out, n.delimiter);
                        out << ')';
                    }
                    out << ']';
                }
                if (r.unreadable)
                    out << " unreadable: " << *r.unreadable;
                out << '}';
            } else if constexpr (std::is_same_v<T, FetchData>) {
                // Items missing from the reply are left out rather than shown as NIL, for example
                // Fetch{3 uid=7 size=120}. Header and body are printed in full.
                out << "Fetch{" << r.sequence;
                if (r.uid)
                    out << " uid=" << *r.uid;
                if (r.flags) {
                    out << " flags=";
                    print_list(out, *r.flags);
                }
                if (r.size)
                    out << " size=" << *r.size;
                if (r.header)
                    out << " header=\"" << *r.header << '"';
                if (r.body)
                    out << " body=\"" << *r.body << '"';
                if (r.envelope) {
                    const auto& e = *r.envelope;
                    out << " envelope=(";
                    print_opt(out, e.date);
                    out << ' ';
                    print_opt(out, e.subject);
                    // The same order as in envelope(), so the output can be compared with the
                    // response field by field.
                    for (const auto* l : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc}) {
                        out << ' ';
                        print_addresses(out, *l);
                    }
                    out << ' ';
                    print_opt(out, e.in_reply_to);
                    out << ' ';
                    print_opt(out, e.message_id);
                    out << ')';
                }
                out << '}';
            } else {
                out << "Other{" << r.keyword << '}';
            }
        },
        response);
    return out;
}

} // namespace qm::imap
