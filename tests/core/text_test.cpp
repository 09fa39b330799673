/*
 * Runs tables of input and expected output through the UTF-8 repair and validity check, the
 * lower-cased search text joined from optional parts, and the white-space trim. The cases gather
 * where bytes, characters and case mapping disagree: ill-formed sequences, letters that grow in
 * lower case, Greek final sigma, and the cut at 20000 characters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.hpp"

TEST(Text, RepairUtf8)
{
    // The literal with \x80 is split before the b, since b is a hex digit and would otherwise be
    // read as part of the escape.
    const struct {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"plain", "plain"},
        {"é€😀", "é€😀"},
        {"a\x80" "b", "a\uFFFDb"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},             // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},   // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE2\x82" "x", "\uFFFDx"},              // truncated sequence: one replacement
        {"\xF0\x9F\x98", "\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::repair_utf8(c.bytes), c.repaired) << c.bytes;
        // Text is valid exactly when repair leaves its bytes unchanged, so one table checks both
        // functions.
        EXPECT_EQ(qm::is_valid_utf8(c.bytes), c.bytes == c.repaired) << c.bytes;
    }
}

TEST(Text, SearchText)
{
    using Parts = std::initializer_list<std::optional<std::string_view>>;
    // An absent part adds nothing, not even a separator, while an empty one still counts: "" and
    // "Bob" give " bob".
    const struct {
        Parts parts;
        std::string text;
    } cases[] = {
        {Parts{"Hello World", std::nullopt, std::nullopt, "Ann"}, "hello world ann"},
        {Parts{"", "Bob"}, " bob"},
        {Parts{}, ""},
        {Parts{std::nullopt}, ""},
        {Parts{"ὈΔΥΣΣΕΎΣ"}, "ὀδυσσεύς"},  // final sigma
        {Parts{"İstanbul"}, "i̇stanbul"},  // one-to-many
        {Parts{"ΣΑΣ ΣΑΣ"}, "σας σας"},
        {Parts{"A\xFF"}, "a\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::search_text(c.parts), c.text);
}

TEST(Text, SearchTextKeepsTwentyThousandCharacters)
{
    std::string subject;
    // Each letter takes two bytes, so this tells a limit in characters from one in bytes: 20000
    // letters, 40000 bytes, must stay.
    for (int i = 0; i < 30000; ++i)
        subject += "É";
    std::string text = qm::search_text({subject});
    std::string expected;
    for (int i = 0; i < 20000; ++i)
        expected += "é";
    EXPECT_EQ(text, expected);

    // One character becoming two, and a sigma whose form depends on what follows the cut.
    const std::string head(19999, 'a');
    // The dotted capital becomes i plus a combining dot, 20001 characters in all, so the cut drops
    // the dot.
    EXPECT_EQ(qm::search_text({head + "İx"}), head + "i");
    EXPECT_EQ(qm::search_text({head + "ΣB"}), head + "σ");
    EXPECT_EQ(qm::search_text({head + "Σ x"}), head + "ς");
}

TEST(Text, TrimWhiteSpace)
{
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\u00A0\u3000x\u2028\u0085", "x"},
        {"\u200Bx", "\u200Bx"}, // zero-width space is no White_Space
        {" \x80 ", "\x80"},     // ill-formed bytes stay
        {" \u00A0 ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::trim_white_space(c.text), c.trimmed) << c.text;
}
