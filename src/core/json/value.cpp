/*
 * Turns JSON text into two kinds of tree. The recursive-descent Parser builds Value nodes that
 * carry positions, while BoundedBuilder takes events from nlohmann's reader and fills an nlohmann
 * tree; convert copies such a tree into Value nodes without positions. Parser's methods share one
 * cursor and its line bookkeeping, so each call picks up where the previous one stopped, and the
 * first error is handed up through every level and ends the parse. All three paths measure nesting
 * against kMaxDepth, but the two readers refuse deeper input where convert empties it.
 */
#include "core/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace qm::json {

std::string DecodeError::text() const
{
    if (!m_position.known())
        return m_message;
    return m_message + " at line " + std::to_string(m_position.line) + " column " + std::to_string(m_position.column);
}

namespace {

// One instance reads one text once, because the cursor is never reset. It borrows the bytes
// through a string_view, so they must outlive the parser; the Values it returns own their strings.
class Parser {
public:
    explicit Parser(std::string_view text)
        : m_text(text)
    {
    }

    Decoded<Value> parse_document()
    {
        auto value = parse_value(0);
        if (!value)
            return value;
        skip_whitespace();
        // A complete value has been read by now, so any byte left after white space is an error:
        // "1 2" fails at column 3, the position of the 2.
        if (m_index < m_text.size())
            return std::unexpected(peek_error("trailing characters"));
        return value;
    }

private:
    bool at_end() const { return m_index >= m_text.size(); }
    // Indexes without a bounds check, so callers test at_end() first.
    char peek() const { return m_text[m_index]; }

    void skip_whitespace()
    {
        while (!at_end()) {
            char c = peek();
            if (c == '\n') {
                ++m_index;
                ++m_line;
                // Columns are counted from this offset. Only this function has to count lines,
                // because a raw newline inside a string is refused as a control character. A '\r'
                // is plain white space and starts no line.
                m_line_start = m_index;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++m_index;
            } else {
                break;
            }
        }
    }

    // The position of the last consumed byte.
    Position here() const { return {m_line, m_index - m_line_start}; }
    // For faults noticed after the offending byte was consumed; when the byte is still unread,
    // peek_error gives the right column.
    DecodeError error(std::string message) const { return DecodeError(std::move(message), here()); }
    // The position of the byte about to be read.
    DecodeError peek_error(std::string message) const
    {
        // The unread byte sits one column past the consumed ones, hence the 1. At the end of the
        // text there is no such byte, so the last one is reported: "[1" fails at column 2.
        return DecodeError(std::move(message), {m_line, m_index - m_line_start + (at_end() ? 0 : 1)});
    }

    // Reads one value with any white space before it and leaves the cursor just past its last
    // byte. `depth` is the number of containers already open around the value; recursion happens
    // only for array items and member values, each passing depth + 1.
    Decoded<Value> parse_value(int depth)
    {
        skip_whitespace();
        if (at_end())
            return std::unexpected(peek_error("EOF while parsing a value"));
        Value value;
        // Taken after the white space is skipped and before anything is consumed, so adding 1
        // gives the 1-based column of the first byte.
        value.start = {m_line, m_index - m_line_start + 1};
        const char c = peek();
        switch (c) {
        case 'n':
        case 't':
        case 'f': {
            std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
            // Compares byte by byte so that the error points at the first mismatch: "nulx" fails
            // at column 4, while "nul" reports the end of the text. "nullx" passes here and is
            // refused by whoever reads the next byte.
            for (char expected : word) {
                if (at_end())
                    return std::unexpected(peek_error("EOF while parsing a value"));
                if (peek() != expected)
                    return std::unexpected(peek_error("expected value"));
                ++m_index;
            }
            value.type = c == 'n' ? Value::Type::Null : Value::Type::Bool;
            value.boolean = c == 't';
            break;
        }
        case '"': {
            ++m_index;
            auto text = parse_string_body();
            if (!text)
                return std::unexpected(text.error());
            value.type = Value::Type::String;
            value.string = std::move(*text);
            break;
        }
        case '[': {
            // The outermost container has depth 0, so 128 nested containers are accepted and the
            // 129th is refused before its bracket is consumed. Scalars are not checked, so they
            // may sit inside the innermost one.
            if (depth >= kMaxDepth)
                return std::unexpected(peek_error("recursion limit exceeded"));
            ++m_index;
            value.type = Value::Type::Array;
            skip_whitespace();
            // The empty array is handled before the loop, since the loop demands a value on each
            // pass.
            if (!at_end() && peek() == ']') {
                ++m_index;
                break;
            }
            for (;;) {
                auto item = parse_value(depth + 1);
                if (!item)
                    return item;
                value.items.push_back(std::move(*item));
                skip_whitespace();
                if (at_end())
                    return std::unexpected(peek_error("EOF while parsing a list"));
                if (peek() == ']') {
                    ++m_index;
                    // Leaves only the loop; the break after the loop leaves the switch and reaches
                    // the line that sets the end position.
                    break;
                }
                if (peek() != ',')
                    return std::unexpected(peek_error("expected `,` or `]`"));
                ++m_index;
                skip_whitespace();
                // Checked here because the next pass would otherwise report "]" as a missing
                // value. With "[1," the text has ended, so this test is skipped and the recursive
                // call reports the end.
                if (!at_end() && peek() == ']')
                    return std::unexpected(peek_error("trailing comma"));
            }
            break;
        }
        case '{': {
            if (depth >= kMaxDepth)
                return std::unexpected(peek_error("recursion limit exceeded"));
            ++m_index;
            value.type = Value::Type::Object;
            skip_whitespace();
            if (!at_end() && peek() == '}') {
                ++m_index;
                break;
            }
            for (;;) {
                skip_whitespace();
                if (at_end())
                    return std::unexpected(peek_error("EOF while parsing an object"));
                if (peek() != '"')
                    return std::unexpected(peek_error("key must be a string"));
                ++m_index;
                auto key = parse_string_body();
                if (!key)
                    return std::unexpected(key.error());
                // Must be read before white space is skipped: in `{"a" : 1}` it gives column 4,
                // the closing quote, and not the space after it.
                Position key_end = here();
                skip_whitespace();
                if (at_end())
                    return std::unexpected(peek_error("EOF while parsing an object"));
                if (peek() != ':')
                    return std::unexpected(peek_error("expected `:`"));
                ++m_index;
                auto member_value = parse_value(depth + 1);
                if (!member_value)
                    return member_value;
                // Members are appended without looking for an equal key, which is how duplicates
                // survive in text order.
                value.members.push_back({std::move(*key), key_end, std::move(*member_value)});
                skip_whitespace();
                if (at_end())
                    return std::unexpected(peek_error("EOF while parsing an object"));
                if (peek() == '}') {
                    ++m_index;
                    break;
                }
                if (peek() != ',')
                    return std::unexpected(peek_error("expected `,` or `}`"));
                ++m_index;
                skip_whitespace();
                // Without this test, `{"a":1,}` would be reported as a key that is not a string.
                if (!at_end() && peek() == '}')
                    return std::unexpected(peek_error("trailing comma"));
            }
            break;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto number = parse_number(value);
                if (!number)
                    return std::unexpected(number.error());
                break;
            }
            return std::unexpected(peek_error("expected value"));
        }
        // The cursor has just passed the value's last byte, a closing bracket or quote included,
        // and no white space after it has been skipped yet. For "null" at the start of a line this
        // is column 4.
        value.end = here();
        return value;
    }

    // Checks the JSON grammar by hand first and converts afterwards, because strtod alone also
    // accepts forms JSON forbids, such as "0x10" or "inf". The caller guarantees that the cursor
    // is on '-' or a digit, and sets the start and end positions itself.
    Decoded<void> parse_number(Value& value)
    {
        const std::size_t start = m_index;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++m_index;
        }
        // Consumes a run of digits and returns its length, so that 0 tells the caller a required
        // digit is missing.
        auto digits = [this] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++m_index;
                ++n;
            }
            return n;
        };
        if (at_end())
            return std::unexpected(peek_error("EOF while parsing a value"));
        // A leading zero must stand alone before the fraction or exponent: "0.5" is accepted, "01"
        // is refused at the 1.
        if (peek() == '0') {
            ++m_index;
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return std::unexpected(peek_error("invalid number"));
        } else if (digits() == 0) {
            return std::unexpected(peek_error("invalid number"));
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++m_index;
            // At least one digit has to follow the point. "1." reports the end of the text, "1.x"
            // an invalid number at the x.
            if (digits() == 0)
                return std::unexpected(peek_error(at_end() ? "EOF while parsing a value" : "invalid number"));
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++m_index;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_index;
            if (digits() == 0)
                return std::unexpected(peek_error(at_end() ? "EOF while parsing a value" : "invalid number"));
        }
        const std::string_view text = m_text.substr(start, m_index - start);
        value.type = Value::Type::Number;
        if (!is_float) {
            // from_chars takes no minus sign for an unsigned type, so the sign is stepped over and
            // applied to the magnitude later.
            const char* first = text.data() + (negative ? 1 : 0);
            const char* last = text.data() + text.size();
            std::uint64_t magnitude = 0;
            auto [ptr, ec] = std::from_chars(first, last, magnitude);
            // Overflow sets `ec`, so 18446744073709551616, one more than the largest 64-bit value,
            // falls through to the floating-point path.
            if (ec == std::errc() && ptr == last) {
                if (!negative || magnitude == 0) {
                    value.number = Value::Number::Unsigned;
                    value.unsigned_value = magnitude;
                    if (negative) { // "-0" reads as a signed zero
                        value.number = Value::Number::Signed;
                        value.signed_value = 0;
                    }
                    return {};
                }
                // The negative range reaches one further than the positive one:
                // -9223372036854775808 still fits, and the next lower integer becomes a double.
                if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    value.number = Value::Number::Signed;
                    // Subtracting in unsigned arithmetic avoids signed overflow at the lowest
                    // value. For "-5" the subtraction wraps to 2^64 - 5, which converts to -5.
                    value.signed_value = static_cast<std::int64_t>(0 - magnitude);
                    return {};
                }
            }
            // Integers beyond 64 bits read as floating point, as they would with an exponent.
        }
        // strtod needs a terminating NUL, which a slice of the input does not have.
        const std::string owned(text);
        const double parsed = std::strtod(owned.c_str(), nullptr);
        // Something like 1e999 overflows to infinity, which JSON cannot express, so it is refused.
        // The whole number is consumed by now, so the error points at its last byte.
        if (!std::isfinite(parsed))
            return std::unexpected(error("number out of range"));
        value.number = Value::Number::Float;
        value.float_value = parsed;
        return {};
    }

    Decoded<unsigned> parse_hex4()
    {
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end())
                return std::unexpected(peek_error("EOF while parsing a string"));
            char c = peek();
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::unexpected(peek_error("invalid escape"));
            ++m_index;
            code = code * 16 + digit;
        }
        return code;
    }

    // Picks the shortest UTF-8 form for the code point: 0xE9 becomes C3 A9, and 0x1F600 becomes F0
    // 9F 98 80. It does not test for surrogates; the caller has combined or refused them before.
    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // After the opening quote; consumes the closing one.
    Decoded<std::string> parse_string_body()
    {
        std::string out;
        for (;;) {
            // Plain text is taken in runs that end at a quote, a backslash, a control character or
            // the end of the text. Those bytes are all ASCII, so a run boundary never splits a
            // well-formed multi-byte character and each run can be validated by itself.
            const std::size_t run_start = m_index;
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20)
                ++m_index;
            const std::string_view run = m_text.substr(run_start, m_index - run_start);
            if (std::size_t bad = invalid_utf8_offset(run); bad != std::string_view::npos) {
                // Moves the cursor back to the faulty byte so that the error names its column and
                // not the end of the run.
                m_index = run_start + bad;
                return std::unexpected(peek_error("invalid unicode code point"));
            }
            out.append(run);
            if (at_end())
                return std::unexpected(peek_error("EOF while parsing a string"));
            const char c = peek();
            ++m_index;
            if (c == '"')
                return out;
            // The run stopped at one of three kinds of byte, so what is neither a quote nor a
            // backslash is a control character.
            if (c != '\\')
                return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            if (at_end())
                return std::unexpected(peek_error("EOF while parsing a string"));
            const char escape = peek();
            ++m_index;
            switch (escape) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto code = parse_hex4();
                if (!code)
                    return std::unexpected(code.error());
                unsigned cp = *code;
                // The second half of a surrogate pair cannot come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_index + 1 >= m_text.size() || m_text[m_index] != '\\' || m_text[m_index + 1] != 'u')
                        return std::unexpected(error("unexpected end of hex escape"));
                    m_index += 2;
                    auto low = parse_hex4();
                    if (!low)
                        return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return std::unexpected(error("invalid escape"));
            }
        }
    }

    std::string_view m_text;
    std::size_t m_index = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
};

} // namespace

Decoded<Value> parse(std::string_view text) { return Parser(text).parse_document(); }

namespace {

// Copies recursively, with `depth` counting the containers around the value as in the parser.
// Positions keep their default, which means unknown.
Value convert(const nlohmann::json& value, int depth)
{
    Value out;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        out.type = Value::Type::Null;
        break;
    case nlohmann::json::value_t::boolean:
        out.type = Value::Type::Bool;
        out.boolean = value.get<bool>();
        break;
    case nlohmann::json::value_t::number_unsigned:
        out.type = Value::Type::Number;
        out.number = Value::Number::Unsigned;
        out.unsigned_value = value.get<std::uint64_t>();
        break;
    case nlohmann::json::value_t::number_integer: {
        out.type = Value::Type::Number;
        const auto v = value.get<std::int64_t>();
        // Non-negative integers are filed as Unsigned even when the library stores them as signed,
        // so a decoder finds 5 in the same field whichever way it was stored.
        if (v >= 0) {
            out.number = Value::Number::Unsigned;
            out.unsigned_value = static_cast<std::uint64_t>(v);
        } else {
            out.number = Value::Number::Signed;
            out.signed_value = v;
        }
        break;
    }
    case nlohmann::json::value_t::number_float:
        out.type = Value::Type::Number;
        out.number = Value::Number::Float;
        out.float_value = value.get<double>();
        break;
    case nlohmann::json::value_t::string:
        out.type = Value::Type::String;
        out.string = value.get<std::string>();
        break;
    case nlohmann::json::value_t::array:
    // Binary data has no JSON form; it becomes an array without items, since the is_array() test
    // below is false for it.
    case nlohmann::json::value_t::binary:
        out.type = Value::Type::Array;
        // Deeper than any decoder looks: kept as an empty container of the same kind, so that
        // hostile nesting cannot exhaust the stack and type errors still name what was there.
        if (value.is_array() && depth < kMaxDepth)
            for (const auto& item : value)
                out.items.push_back(convert(item, depth + 1));
        break;
    case nlohmann::json::value_t::object:
        out.type = Value::Type::Object;
        if (depth < kMaxDepth)
            for (const auto& [key, member] : value.items())
                out.members.push_back({key, {}, convert(member, depth + 1)});
        break;
    }
    return out;
}

} // namespace

Value from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

namespace {

// Builds the document from the reader's events, with an explicit stack of open containers, and
// stops the reader at the first container past the limit.
class BoundedBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    nlohmann::json root;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    // The reader hands over its own string by reference, so the text is moved out and not copied.
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool key(string_t& value) override
    {
        // std::map keeps the address of an element while others are added.
        m_slot = &(*m_open.back())[value];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Where the next value goes: the root, the end of the open array, or the member just named.
    nlohmann::json* place(nlohmann::json&& value)
    {
        if (m_open.empty()) {
            root = std::move(value);
            return &root;
        }
        nlohmann::json& container = *m_open.back();
        if (container.is_array()) {
            // The value is moved into the array first and its address taken afterwards, since
            // open() needs the stored element and not the temporary.
            container.push_back(std::move(value));
            return &container.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool put(nlohmann::json&& value)
    {
        place(std::move(value));
        return true;
    }
    // An array only grows while it is the innermost open container, so the addresses held here stay
    // valid until their container closes.
    bool open(nlohmann::json&& empty)
    {
        // The size counts containers already open, so the 129th is refused, the same limit as in
        // Parser. Returning false makes the reader stop.
        if (m_open.size() >= static_cast<std::size_t>(kMaxDepth))
            return false;
        m_open.push_back(place(std::move(empty)));
        return true;
    }
    bool close()
    {
        m_open.pop_back();
        return true;
    }

    std::vector<nlohmann::json*> m_open;
    nlohmann::json* m_slot = nullptr;
};

} // namespace

std::optional<nlohmann::json> parse_within_depth(std::string_view text)
{
    BoundedBuilder builder;
    // The two flags demand that the whole input is consumed and that comments are errors. A false
    // result covers both bad syntax and a stop asked for by the builder; whatever was built up to
    // then is dropped.
    if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false))
        return std::nullopt;
    return std::move(builder.root);
}

} // namespace qm::json
