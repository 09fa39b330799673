/*
 * Tests the JSON layer from both ends: decoding text into typed values with exact error messages
 * and positions, and encoding values back to text. A small sample decoder, decode_pair, drives the
 * parser, the field walk and the primitive readers together, and decode_text flattens its outcome
 * to one string for the table. Further tests cover numeric ranges, escapes, and the nesting limit
 * that the strict and the lenient reader share.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/decode.hpp"
#include "core/json/encode.hpp"
#include "core/json/value.hpp"

namespace json = qm::json;

namespace {

// A small struct decoder in the shape the settings files use: two required fields, one optional.
struct Pair {
    std::string name;
    std::uint16_t port = 0;
    // This default survives when the field is absent, which is how the table shows that note is
    // optional.
    std::string note = "none";
};

// Walks the object once, stores each known field as it is met, and checks for the required ones
// afterwards. The first error ends the decoding and is returned unchanged, position included.
json::Decoded<Pair> decode_pair(const json::Value& value)
{
    Pair out;
    // Separate flags are needed because an empty name or port 0 can be a legitimate input and
    // would look the same as an unset member.
    bool has_name = false, has_port = false;
    // The callback receives the index of the field in this list, so the case labels below must
    // follow its order. Unknown keys do not reach the callback, even when repeated, and the walk
    // itself reports a repeated known key.
    auto walked = json::visit_fields(value, "struct Pair", {"name", "port", "note"},
        [&](std::size_t field, const json::Value& v) -> json::Decoded<void> {
            switch (field) {
            case 0: {
                auto s = json::as_string(v);
                if (!s)
                    return std::unexpected(s.error());
                out.name = *s;
                has_name = true;
                return {};
            }
            case 1: {
                auto p = json::as_u16(v);
                if (!p)
                    return std::unexpected(p.error());
                out.port = *p;
                has_port = true;
                return {};
            }
            default: {
                auto s = json::as_string(v);
                if (!s)
                    return std::unexpected(s.error());
                out.note = *s;
                return {};
            }
            }
        });
    if (!walked)
        return std::unexpected(walked.error());
    // Checked only after the walk, since keys may come in any order. With both fields absent, name
    // is the one reported.
    if (!has_name)
        return std::unexpected(json::missing_field("name", value));
    if (!has_port)
        return std::unexpected(json::missing_field("port", value));
    return out;
}

// A syntax error is returned before decode_pair runs, so an expected text in the table comes from
// exactly one of the two stages.
std::string decode_text(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return value.error().text();
    auto pair = decode_pair(*value);
    if (!pair)
        return pair.error().text();
    return "ok " + pair->name + ":" + std::to_string(pair->port) + ":" + pair->note;
}

} // namespace

TEST(JsonDecode, ErrorTextsWithPositions)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // Columns count from 1, and a scalar is reported at its last character: in
    // {"name":"a","port":70000} the number fills columns 20 to 24, hence column 24. A sequence of
    // the wrong type is reported at its opening bracket and a missing field at the closing brace.
    // Empty input gives column 0. A surrogate without its partner, and a leading zero as in 01,
    // are syntax errors.
    const Case cases[] = {
        {R"({"name":"a","port":1})", "ok a:1:none"},
        {" {\"port\": 2, \"x\": [1, {\"y\": null}], \"x\": 3, \"name\": \"b\"} \n\t\r", "ok b:2:none"},
        {R"({"name":"a"})", "missing field `port` at line 1 column 12"},
        {"{\n  \"port\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 22"},
        {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
        {R"({"name":null,"port":1})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":true,"port":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"([1])", "invalid type: sequence, expected struct Pair at line 1 column 1"},
        {"\n\n  [1,\n 2]", "invalid type: sequence, expected struct Pair at line 3 column 3"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        {R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
        {R"({"name":"a","port":1}})", "trailing characters at line 1 column 22"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({name:1})", "key must be a string at line 1 column 2"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
        {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
        {R"({"name":"\ud800","port":1})", "unexpected end of hex escape at line 1 column 15"},
        {R"({"name":"\ud83d\ude00 \u00e9","port":01})", "invalid number at line 1 column 39"},
        {R"({"name":"a","port":nul})", "expected value at line 1 column 23"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_text(c.text), c.expected) << c.text;
}

TEST(JsonDecode, ValuesWithoutPositionsAndPrimitiveRanges)
{
    // Goes through nlohmann's parser instead of json::parse, so the resulting values have no line
    // or column to add to an error.
    auto from = [](const char* text) { return json::from_nlohmann(nlohmann::json::parse(text)); };
    // Values that did not come from text carry no position.
    EXPECT_EQ(json::as_u32(from("-1")).error().text(), "invalid value: integer `-1`, expected u32");
    // 4294967296 is 2^32, one past the largest u32; the next check accepts 4294967295. The i32
    // checks below test both ends of that range in the same way.
    EXPECT_EQ(json::as_u32(from("4294967296")).error().text(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(json::as_u32(from("4294967295")).value(), 4294967295u);
    EXPECT_EQ(json::as_i32(from("-2147483648")).value(), INT32_MIN);
    EXPECT_EQ(json::as_i32(from("2147483648")).error().text(), "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(json::as_i32(from("-2147483649")).error().text(), "invalid value: integer `-2147483649`, expected i32");
    // A number written with a fraction stays floating point even if it is whole, so 3.0 is refused
    // as an index.
    EXPECT_EQ(json::as_index(from("3.0")).error().text(), "invalid type: floating point `3.0`, expected usize");
    EXPECT_EQ(json::as_bool(from("\"true\"")).error().text(), "invalid type: string \"true\", expected a boolean");
    // The error describes the offending element, not the array around it.
    EXPECT_EQ(json::as_strings(from("[\"a\", 1]")).error().text(), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(json::as_strings(from("{}")).error().text(), "invalid type: map, expected a sequence");
    EXPECT_EQ(json::as_string_set(from(R"(["b","a","b"])")).value(), (std::set<std::string> {"a", "b"}));
    // The outer value() succeeds and the optional inside is empty: null is accepted as absence,
    // not treated as a type error.
    EXPECT_FALSE(json::as_optional_string(from("null")).value().has_value());
    // Two alternatives are joined with "or", three are listed after "one of". The empty last
    // argument means no position is appended.
    EXPECT_EQ(json::unknown_variant("x", {"a", "b"}, {}).text(), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}, {}).text(), "unknown variant `x`, expected one of `a`, `b`, `c`");

    // Integers past 64 bits read as floating point, like the text parser does.
    auto big = json::parse("18446744073709551616");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->number, json::Value::Number::Float);
    // Uses message() rather than text() because this value was parsed from text and has a
    // position, which the expected string leaves out.
    EXPECT_EQ(json::as_u16(*big).error().message(), "invalid type: floating point `1.8446744073709552e+19`, expected u16");
}

TEST(JsonEncode, PrettyAndCompactForms)
{
    nlohmann::ordered_json value = nlohmann::ordered_json::array();
    // The ordered type keeps the insertion order z, a, m; the plain nlohmann::json would sort the
    // keys. The inner {"x", "y"} becomes an array, since its elements are not key and value pairs.
    value.push_back({{"z", 1}, {"a", nlohmann::ordered_json::array()}, {"m", {"x", "y"}}});
    // Nested levels indent by two spaces, but an empty array stays "[]" on its line instead of
    // being opened up.
    EXPECT_EQ(json::dump_pretty(value), "[\n  {\n    \"z\": 1,\n    \"a\": [],\n    \"m\": [\n      \"x\",\n      \"y\"\n    ]\n  }\n]");
    EXPECT_EQ(json::dump_pretty(nlohmann::ordered_json::array()), "[]");
    EXPECT_EQ(json::dump_compact(value), R"([{"z":1,"a":[],"m":["x","y"]}])");
    // Invalid UTF-8 is replaced, never thrown; escapes are the standard ones.
    EXPECT_EQ(json::dump_compact(nlohmann::ordered_json("a\xff\"\\\n\x01/é")), "\"a\xEF\xBF\xBD\\\"\\\\\\n\\u0001/é\"");
}

TEST(JsonDecode, EscapesDecodeToUtf8)
{
    auto value = json::parse(R"("\ud83d\ude00 \u00e9\/\t")");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->string, "\xF0\x9F\x98\x80 \xC3\xA9/\t");
}

// Both readers stop at the same depth; the lenient one builds the same document nlohmann would.
TEST(JsonDepth, OneLimitForBothReaders)
{
    // Builds depth copies of the opening text, then the inner text, then as many closers, so the
    // nesting is depth times the levels that one opener adds.
    auto nested = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        text += inner;
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    struct Case {
        std::string text;
        bool read;
    };
    // Exactly kMaxDepth levels are read and one more is refused, for arrays and objects alike. In
    // the mixed cases each round opens two levels, so half the rounds reach the limit and the
    // inner "[]" goes one past it; this relies on kMaxDepth being even. The final row opens 50000
    // arrays and closes none, and must come back as an ordinary failure.
    const Case cases[] = {
        {nested(json::kMaxDepth, "[", "", "]"), true},
        {nested(json::kMaxDepth + 1, "[", "", "]"), false},
        {nested(json::kMaxDepth, "{\"k\":", "1", "}"), true},
        {nested(json::kMaxDepth + 1, "{\"k\":", "1", "}"), false},
        {nested(json::kMaxDepth / 2, "[{\"a\":1,\"b\":", "2", "}]"), true},
        {nested(json::kMaxDepth / 2, "[{\"a\":1,\"b\":", "[]", "}]"), false},
        {std::string(50000, '['), false},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters label a failure, because the texts can be very long.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto lenient = json::parse_within_depth(c.text);
        EXPECT_EQ(lenient.has_value(), c.read);
        EXPECT_EQ(json::parse(c.text).has_value(), c.read);
        // Compared only after a successful read, as a refused text leaves no value to dereference.
        if (lenient)
            EXPECT_EQ(*lenient, nlohmann::json::parse(c.text));
    }
}

TEST(JsonDepth, LenientReaderKeepsTheLastOfARepeatedKeyAndRefusesWhatIsNotOneDocument)
{
    auto read = json::parse_within_depth(R"( {"a": [1, -2, 3.5, "x", true, null], "a": {"b": 2}, "c": {}} )");
    ASSERT_TRUE(read);
    // The second "a" replaces the first one entirely, with no merging of the array and the object.
    // The blanks around the document are accepted.
    EXPECT_EQ(*read, nlohmann::json::parse(R"({"a": {"b": 2}, "c": {}})"));
    // In turn: empty input, two documents, a trailing comma, invalid UTF-8, an unclosed array, a
    // cut-off literal and a missing colon. Leniency extends to repeated keys, not to broken
    // syntax.
    for (std::string_view text : {"", "{} {}", "[1,]", "\"\xff\"", "[1", "nul", "{\"a\" 1}"})
        EXPECT_FALSE(json::parse_within_depth(text)) << text;
}
