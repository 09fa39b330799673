/*
 * Tables for two text readers: one turns input into a plain ASCII domain name or an error that
 * quotes it, the other reads a 16-bit decimal number. An accepted domain may end up in a URL, so
 * the refusals matter as much as the accepted forms.
 */
#include <gtest/gtest.h>

#include <string>

#include "autoconfig/domain.hpp"

namespace qm::autoconfig {
namespace {

TEST(NormalizeDomain, AcceptsAndNormalises)
{
    // Surrounding white space goes, Unicode blanks included, as do trailing dots, and ASCII
    // letters are lowered. A label of 63 bytes is still accepted.
    const struct {
        std::string input;
        std::string domain;
    } cases[] = {
        {"  Example.COM.. ", "example.com"},
        {"\u00A0mail.example.org\u3000", "mail.example.org"},
        {"a-.1.2", "a-.1.2"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        {std::string(63, 'a') + ".de", std::string(63, 'a') + ".de"},
        // 253 bytes: four labels of 62 and one of 1 with their dots.
        {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd')
                + ".e",
            std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd')
                + ".e"},
    };
    for (const auto& c : cases) {
        auto domain = normalize_domain(c.input);
        // An assertion and not an expectation, since the value is read next and a failed result
        // has none.
        ASSERT_TRUE(domain.has_value()) << c.input << ": " << domain.error();
        EXPECT_EQ(*domain, c.domain);
    }
}

TEST(NormalizeDomain, RefusesWithTheTrimmedLowerCasedText)
{
    // Leading dots stay, so .a.b is quoted unchanged, while three dots between blanks shrink to
    // nothing. The row with 64 letters is one over the label limit, and the one ending in .ef
    // reaches 4 * 63 + 2 = 254 bytes, one over the limit for the name.
    const struct {
        std::string input;
        std::string shown; // after "not a domain: "
    } cases[] = {
        {"bücher.DE", "bücher.de"}, // only ASCII letters are lowered, non-ASCII is refused
        {"ÄB.de", "Äb.de"},
        {"localhost", "localhost"},
        {"a..b", "a..b"},
        {".a.b", ".a.b"},
        {std::string(64, 'a') + ".de", std::string(64, 'a') + ".de"},
        {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd')
                + ".ef",
            std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd')
                + ".ef"},
        {"_x.example.com", "_x.example.com"},
        // Nothing may reach a URL's host or path.
        {"example.com/x", "example.com/x"},
        {"example.com?", "example.com?"},
        {"example.com#", "example.com#"},
        {"example.com:443", "example.com:443"},
        {"u@example.com", "u@example.com"},
        {"example%2fcom.de", "example%2fcom.de"},
        {"exa mple.com", "exa mple.com"},
        {"example.com\r\nX: y", "example.com\r\nx: y"},
        {" ... ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto domain = normalize_domain(c.input);
        ASSERT_FALSE(domain.has_value()) << c.input;
        EXPECT_EQ(domain.error(), AppError::other("not a domain: " + c.shown));
    }
}

TEST(ReadU16Decimal, Table)
{
    // The whole text has to be digits after at most one plus sign. A leading zero does not mean
    // octal, so 010 is 10; a blank is refused, and 65536 is refused instead of wrapping to 0.
    const struct {
        std::string text;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"0", 0}, {"993", 993}, {"+993", 993}, {"010", 10}, {"65535", 65535}, {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
        {"++1", std::nullopt}, {" 1", std::nullopt}, {"0x10", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_u16_decimal(c.text), c.value) << c.text;
}

} // namespace
} // namespace qm::autoconfig
