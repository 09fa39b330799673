#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

// The deepest nesting of arrays and objects read from any document that comes from outside: every
// reader refuses more, so nothing recursive (copies, conversions, serialising) ever runs deeper.
inline constexpr int kMaxDepth = 128;

// Where a value ends in its text: 1-based line, and the column of its last byte on that line.
// Line 0 means unknown (a value that did not come from text, such as command arguments).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;

    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

// A failure of parsing or decoding: the message, and where it was found when that is known.
class DecodeError {
public:
    explicit DecodeError(std::string message, Position at = {})
        : m_message(std::move(message))
        , m_position(at)
    {
    }

    const std::string& message() const { return m_message; }
    Position position() const { return m_position; }
    // The message followed by " at line L column C" when the position is known.
    std::string text() const;

private:
    std::string m_message;
    Position m_position;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Stores a decoded value into `slot`, or passes its error on.
template <class T>
Decoded<void> assign(Decoded<T> decoded, T& slot)
{
    if (!decoded)
        return std::unexpected(std::move(decoded).error());
    slot = std::move(*decoded);
    return {};
}

struct Member;

// A parsed JSON value that keeps every object member in text order, duplicates included, so that
// decoders can refuse a repeated key and report positions.
struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    enum class Number { Unsigned, Signed, Float };

    Type type = Type::Null;
    bool boolean = false;
    Number number = Number::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0; // for Number::Signed (always negative)
    double float_value = 0;
    std::string string; // Type::String: the decoded text
    std::vector<Value> items;
    std::vector<Member> members;
    Position start; // of the first byte
    Position end; // of the last byte

    bool is_null() const { return type == Type::Null; }
    bool is_array() const { return type == Type::Array; }
    bool is_object() const { return type == Type::Object; }
    bool is_string() const { return type == Type::String; }
};

struct Member {
    std::string key;
    Position key_end;
    Value value;
};

// Parses one JSON text strictly (RFC 8259): nothing but white space may follow the value, strings
// must be well-formed UTF-8. Errors carry the position of the fault.
Decoded<Value> parse(std::string_view text);

// The same tree for a value that is already parsed; positions are unknown.
Value from_nlohmann(const nlohmann::json& value);

// One JSON text read leniently into a value for passing on (a repeated key keeps its last value;
// surrounding white space allowed; strings must be valid UTF-8), or none when the text is not one
// JSON document or nests deeper than kMaxDepth. Reads and builds without recursion.
std::optional<nlohmann::json> parse_within_depth(std::string_view text);

} // namespace qm::json
