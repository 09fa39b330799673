/*
 * Checks the PKCE helpers against fixed vectors: base64url encoding, the challenge derived from a
 * verifier, and random tokens, whose length follows from the number of bytes asked for.
 */
#include <gtest/gtest.h>

#include "oauth/pkce.hpp"

namespace qm::oauth {
namespace {

TEST(Pkce, Rfc7636AppendixB)
{
    const unsigned char octets[32] = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22,
        212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
    // The length is passed explicitly because the octets are raw bytes without a terminating null.
    const std::string verifier = base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlHasNoPadding)
{
    EXPECT_EQ(base64url_encode(""), "");
    EXPECT_EQ(base64url_encode("f"), "Zg");
    EXPECT_EQ(base64url_encode("fo"), "Zm8");
    EXPECT_EQ(base64url_encode("foo"), "Zm9v");
    // These three bytes split into the six-bit values 62, 63, 62, 63, the two places where the URL
    // alphabet differs from plain base64.
    EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
}

TEST(Pkce, RandomTokensHaveTheirLengthAndAlphabetAndDiffer)
{
    // Without padding, 32 bytes are 256 bits and need 43 characters of six bits; 16 bytes are 128
    // bits and need 22.
    for (auto [bytes, length] : {std::pair {32u, 43u}, std::pair {16u, 22u}}) {
        auto a = random_token(bytes);
        auto b = random_token(bytes);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), length);
        EXPECT_EQ(b->size(), length);
        EXPECT_NE(*a, *b);
        EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << *a;
    }
}

} // namespace
} // namespace qm::oauth
