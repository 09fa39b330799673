/*
 * Turns parsed JSON values into plain C++ types, or into a DecodeError with a message and a
 * position. The scalar decoders check the value's type before its content, and the list, set, map
 * and optional decoders build on as_string and pass its first error on unchanged. For structs,
 * visit_fields matches keys against a list and hands each known member to a callback, which can
 * use the same decoders.
 */
#include "core/json/decode.hpp"

#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qm::json {
namespace {

// The library adds the quotes and escapes. Its replace handler substitutes U+FFFD for invalid
// UTF-8, where the default handler would throw while an error message is being made.
std::string json_quoted(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string float_text(double value)
{
    std::string text = nlohmann::json(value).dump();
    // A text with neither point nor exponent would read like an integer in the message.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

template <class T>
Decoded<T> as_integer(const Value& value, std::string_view name)
{
    // A number held as Float is refused whatever its fraction, so 2.0 in that form does not pass
    // for the integer 2.
    if (value.type != Value::Type::Number || value.number == Value::Number::Float)
        return std::unexpected(invalid_type(value, name));
    if (value.number == Value::Number::Unsigned) {
        // Compared at 64 bits, before narrowing: for u16, 65535 passes, while 70000 fails instead
        // of wrapping to 4464.
        if (value.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(value.unsigned_value);
        return std::unexpected(DecodeError(
            "invalid value: integer `" + std::to_string(value.unsigned_value) + "`, expected " + std::string(name), value.end));
    }
    // For unsigned targets this branch is not compiled, and a Signed number goes straight to the
    // error below. For i32, -2147483648 passes and one less fails. Just the lower bound is tested,
    // so the code relies on Signed holding negative numbers and on others coming as Unsigned.
    if constexpr (std::numeric_limits<T>::is_signed) {
        if (value.signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return static_cast<T>(value.signed_value);
    }
    return std::unexpected(DecodeError(
        "invalid value: integer `" + std::to_string(value.signed_value) + "`, expected " + std::string(name), value.end));
}

} // namespace

std::string describe(const Value& value)
{
    switch (value.type) {
    case Value::Type::Null:
        return "null";
    case Value::Type::Bool:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number:
        switch (value.number) {
        case Value::Number::Unsigned:
            return "integer `" + std::to_string(value.unsigned_value) + "`";
        case Value::Number::Signed:
            return "integer `" + std::to_string(value.signed_value) + "`";
        case Value::Number::Float:
            return "floating point `" + float_text(value.float_value) + "`";
        }
        break;
    case Value::Type::String:
        return "string " + json_quoted(value.string);
    case Value::Type::Array:
        return "sequence";
    case Value::Type::Object:
        return "map";
    }
    return "value";
}

DecodeError invalid_type(const Value& value, std::string_view expected)
{
    // A container is pointed at where it begins, anything else where it ends.
    const bool container = value.is_array() || value.is_object();
    return DecodeError("invalid type: " + describe(value) + ", expected " + std::string(expected), container ? value.start : value.end);
}

DecodeError missing_field(std::string_view field, const Value& object)
{
    // A missing field has no place of its own, so the error points at the end of the object that
    // lacks it.
    return DecodeError("missing field `" + std::string(field) + "`", object.end);
}

DecodeError duplicate_field(std::string_view field, const Member& member)
{
    // The position is that of the member passed in, which visit_fields makes the repeated one, not
    // the first.
    return DecodeError("duplicate field `" + std::string(field) + "`", member.key_end);
}

DecodeError unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected, Position at)
{
    std::string text = "unknown variant `" + std::string(found) + "`, expected ";
    // Two names give "expected `a` or `b`"; three give "expected one of `a`, `b`, `c`"; one stands
    // alone.
    if (expected.size() > 2)
        text += "one of ";
    std::size_t i = 0;
    for (auto name : expected) {
        if (i > 0)
            text += expected.size() == 2 ? " or " : ", ";
        text += "`" + std::string(name) + "`";
        ++i;
    }
    return DecodeError(std::move(text), at);
}

Decoded<std::string> as_string(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.string;
}

Decoded<bool> as_bool(const Value& value)
{
    if (value.type != Value::Type::Bool)
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

Decoded<std::uint16_t> as_u16(const Value& value) { return as_integer<std::uint16_t>(value, "u16"); }
Decoded<std::uint32_t> as_u32(const Value& value) { return as_integer<std::uint32_t>(value, "u32"); }
Decoded<std::int32_t> as_i32(const Value& value) { return as_integer<std::int32_t>(value, "i32"); }
// Accepts the same range as as_u64; the two differ just in the type name their errors show.
Decoded<std::uint64_t> as_index(const Value& value) { return as_integer<std::uint64_t>(value, "usize"); }
Decoded<std::uint64_t> as_u64(const Value& value) { return as_integer<std::uint64_t>(value, "u64"); }

Decoded<std::vector<std::string>> as_strings(const Value& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        auto text = as_string(item);
        // One item that is not a string fails the whole list, and the error describes that item,
        // not the array.
        if (!text)
            return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Decoded<std::set<std::string>> as_string_set(const Value& value)
{
    auto list = as_strings(value);
    if (!list)
        return std::unexpected(list.error());
    return std::set<std::string>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

Decoded<std::optional<std::string>> as_optional_string(const Value& value)
{
    // Null is a success that holds an empty optional, which callers must tell apart from the error
    // state of Decoded.
    if (value.is_null())
        return std::optional<std::string>();
    auto text = as_string(value);
    if (!text)
        return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

Decoded<std::map<std::string, std::string>> as_string_map(const Value& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& member : value.members) {
        auto text = as_string(member.value);
        if (!text)
            return std::unexpected(text.error());
        // If a key repeats among the members, the later value replaces the earlier one;
        // visit_fields treats a repeated known key as an error.
        out[member.key] = std::move(*text);
    }
    return out;
}

Decoded<void> visit_fields(const Value& object, std::string_view expected, std::initializer_list<std::string_view> fields,
    const std::function<Decoded<void>(std::size_t field, const Value& value)>& visit)
{
    if (!object.is_object())
        return std::unexpected(invalid_type(object, expected));
    // One flag for each entry of fields, at the same index that visit receives.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : object.members) {
        std::size_t index = 0;
        for (auto name : fields) {
            if (name == member.key)
                break;
            ++index;
        }
        // The search ran off the end, so the key is unknown. It is skipped before the duplicate
        // check, which has no flag for it.
        if (index == fields.size())
            continue;
        // Checked before the call, so visit gets each field at most once and need not guard
        // against overwriting.
        if (seen[index])
            return std::unexpected(duplicate_field(member.key, member));
        seen[index] = true;
        // The first error from visit ends the walk; members after it are not looked at.
        if (auto done = visit(index, member.value); !done)
            return done;
    }
    // Success does not mean that all fields were present. The caller has to notice which ones
    // visit never received, and missing_field makes the error for those.
    return {};
}

} // namespace qm::json
