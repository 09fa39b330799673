/*
 * Checks the two ways to a bare message identifier: normalize_message_id strips one that is
 * already at hand, and message_id_from_raw finds it in the header of a whole message. Both give
 * nullopt when nothing is left to identify the message by.
 */
#include <gtest/gtest.h>

#include "message/message_id.hpp"

namespace qm::message {
namespace {

TEST(NormalizeMessageId, TrimsBracketsAndWhiteSpace)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  <<abc@x.org>>  ", "abc@x.org"},
        {"<abc@x.org>", "abc@x.org"},
        {"abc@x.org", "abc@x.org"},
        {"\u00a0\u3000< abc@x.org >\u2028", "abc@x.org"},
        {"<a>b@x.org>", "a>b@x.org"},
        {"<a b<c@x>", "a b<c@x"},
        {"< <abc@x.org> >", "abc@x.org"},
        {"<\u00a0<abc@x.org>\t>\u3000", "abc@x.org"},
        {"<<>>", std::nullopt},
        {"< < > >", std::nullopt},
        {"< >", std::nullopt},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_message_id(input), expected) << input;
        // Normalising twice must change nothing, so normal forms can be compared as they are.
        if (expected)
            EXPECT_EQ(normalize_message_id(*expected), expected) << "normal form of " << input;
    }
}

std::optional<std::string> from_raw(std::string_view raw)
{
    return message_id_from_raw({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

TEST(MessageIdFromRaw, TheLastHeaderAndTheLastIdentifierCount)
{
    // The header name matches in any letter case, and the search ends at the blank line before the
    // body. The garbage row gives its length because its first byte is NUL.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"From: a@x.org\r\nMessage-ID: <one@x.org>\r\nSubject: s\r\n\r\nbody\r\n", "one@x.org"},
        {"Message-ID: <one@x.org>\nMessage-Id: <two@x.org>\n\nMessage-ID: <body@x.org>\n", "two@x.org"},
        {"Message-ID:\n  <folded@x.org>\n\n", "folded@x.org"},
        {"Message-ID: <one@x.org> <two@x.org>\n\n", "two@x.org"},
        {"Message-ID: bare@x.org\n\n", "bare@x.org"},
        {"From: a@x.org\nSubject: none\n\nMessage-ID: <in-body@x.org>\n", std::nullopt},
        {"Message-ID: <>\n\n", std::nullopt},
        {"", std::nullopt},
        {std::string("\0\xff\xfe garbage", 12), std::nullopt},
    };
    for (const auto& [raw, expected] : cases)
        EXPECT_EQ(from_raw(raw), expected) << raw;
}

} // namespace
} // namespace qm::message
