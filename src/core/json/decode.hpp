#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace qm::json {

// Decoders from a parsed value to plain types. Their messages follow one pattern:
// "invalid type: {what was found}, expected {what was wanted}", "invalid value: integer `70000`,
// expected u16", "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected `a`
// or `b`", "invalid length N, expected …". Each error carries the position of the offending value
// when it came from text.

// How a value is named in "invalid type" messages: string "x", integer `5`, floating point `1.5`,
// boolean `true`, null, sequence, map.
std::string describe(const Value& value);

DecodeError invalid_type(const Value& value, std::string_view expected);
DecodeError missing_field(std::string_view field, const Value& object);
DecodeError duplicate_field(std::string_view field, const Member& member);
// "unknown variant `x`, expected `a` or `b`" (one, two or more names).
DecodeError unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected, Position at);

Decoded<std::string> as_string(const Value& value);
Decoded<bool> as_bool(const Value& value);
Decoded<std::uint16_t> as_u16(const Value& value);
Decoded<std::uint32_t> as_u32(const Value& value);
Decoded<std::int32_t> as_i32(const Value& value);
Decoded<std::uint64_t> as_index(const Value& value); // a machine-word index ("usize")
Decoded<std::uint64_t> as_u64(const Value& value);
// An array of strings.
Decoded<std::vector<std::string>> as_strings(const Value& value);
// An array of strings as a set: repeated names count once.
Decoded<std::set<std::string>> as_string_set(const Value& value);
// A string, or null for none.
Decoded<std::optional<std::string>> as_optional_string(const Value& value);
// An object whose values are all strings.
Decoded<std::map<std::string, std::string>> as_string_map(const Value& value);

// Walks the members of an object for a struct decoder, in text order. `fields` are the known keys;
// any other key is ignored, however often it appears. A known key seen a second time fails with
// "duplicate field". `visit` gets the index of the key in `fields` and the member's value.
// A value that is not an object fails with "invalid type: …, expected {expected}".
Decoded<void> visit_fields(const Value& object, std::string_view expected, std::initializer_list<std::string_view> fields,
    const std::function<Decoded<void>(std::size_t field, const Value& value)>& visit);

} // namespace qm::json
