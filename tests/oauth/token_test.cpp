/*
 * Checks how access tokens are cached by account and fetched from a token endpoint. The cache
 * tests pass in a clock they move by hand, so expiry is tested without waiting. The request tests
 * run the coroutine to its end against a local HTTP stub, then look at both sides of the exchange:
 * the form the stub received, and the TokenResponse or AppError made from its scripted reply. The
 * last test needs no reply, because nothing is listening at its endpoint.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/async/runtime.hpp"
#include "oauth/token_cache.hpp"
#include "oauth/token_request.hpp"
#include "support/http_stub.hpp"

namespace qm::oauth {
namespace {

using Clock = TokenCache::Clock;

// A monotonic clock the test moves by hand.
struct FakeClock {
    // The starting point is arbitrary, since the tests depend only on how far the clock moves from
    // it.
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
    // The returned function captures this, so a later change to now is seen by a cache that
    // already holds the function. The clock must stay in place and outlive that cache, which is
    // why the tests declare it first.
    TokenCache::Now fn()
    {
        return [this] { return now; };
    }
};

TEST(TokenCache, UsableOnlyWhileMoreThanSixtySecondsRemain)
{
    FakeClock clock;
    TokenCache cache(clock.fn());
    EXPECT_EQ(cache.usable("a@x"), std::nullopt);

    cache_access_token("a@x", "tok", 3600, cache);
    EXPECT_EQ(cache.usable("a@x"), "tok");
    EXPECT_EQ(cache.usable("b@x"), std::nullopt);

    // After 3539 of the 3600 seconds, 61 remain and the token is still handed out. One second
    // later exactly 60 remain, which is no longer enough: the limit itself counts as expired.
    clock.now += std::chrono::seconds(3600 - 61);
    EXPECT_EQ(cache.usable("a@x"), "tok");
    clock.now += std::chrono::seconds(1);
    EXPECT_EQ(cache.usable("a@x"), std::nullopt);
    // An expired entry stays until it is replaced.
    EXPECT_TRUE(cache.contains("a@x"));

    // Replacing the expired entry starts a new lifetime from the moved clock: 120 seconds remain,
    // so the new token is usable at once.
    cache_access_token("a@x", "tok2", 120, cache);
    EXPECT_EQ(cache.usable("a@x"), "tok2");
    cache.remove("a@x");
    EXPECT_FALSE(cache.contains("a@x"));
}

TEST(TokenCache, HugeLifetimeIsBoundedInsteadOfOverflowing)
{
    FakeClock clock;
    TokenCache cache(clock.fn());
    // This many seconds does not fit a signed 64-bit count, so adding it to the clock unchecked
    // could wrap into the past and make a fresh token look expired.
    cache_access_token("a@x", "tok", std::numeric_limits<std::uint64_t>::max(), cache);
    EXPECT_EQ(cache.usable("a@x"), "tok");
    clock.now += TokenCache::kMaxLifetime;
    EXPECT_EQ(cache.usable("a@x"), std::nullopt);

    // A zero lifetime is accepted but can never leave more than sixty seconds, so the token is
    // unusable from the start.
    cache_access_token("b@x", "tok", 0, cache);
    EXPECT_EQ(cache.usable("b@x"), std::nullopt);
}

class RequestTokenTest : public ::testing::Test {
protected:
    // The default form serves tests that care only about the reply. block_on returns after the
    // request has finished, so the local endpoints object lives long enough.
    Result<TokenResponse> request(http::Form form = {{"grant_type", "refresh_token"}})
    {
        Endpoints endpoints {.google_token_url = stub.url("/token")};
        return async::block_on(request_token(std::move(form), endpoints));
    }

    test::HttpStub stub;
};

TEST_F(RequestTokenTest, PostsTheFormInOrder)
{
    stub.set_reply({.body = R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})"});
    // The slashes and the space in the refresh token are there to exercise the form encoding.
    auto reply = request({{"client_id", "id"}, {"client_secret", "s"}, {"refresh_token", "1//r t"},
        {"grant_type", "refresh_token"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The reply has neither a refresh token nor a scope, and both must come back as nullopt rather
    // than as empty strings.
    EXPECT_EQ(*reply, (TokenResponse {"ya29.a", 3599, std::nullopt, std::nullopt}));

    auto seen = stub.requests();
    // Asserted, not just expected, because the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/token");
    // Fields keep the order of the form; sorting would put grant_type before refresh_token. Each
    // slash becomes %2F and the space becomes a plus sign.
    EXPECT_EQ(seen[0].body, "client_id=id&client_secret=s&refresh_token=1%2F%2Fr+t&grant_type=refresh_token");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("User-Agent"), "Quillmere/0.3.1");
}

TEST_F(RequestTokenTest, RepliesAndTheirErrors)
{
    using Kind = AppError::Kind;
    struct Case {
        int status;
        std::string body;
        Result<TokenResponse> expected;
    };
    auto err = [](Kind kind, std::string text) -> Result<TokenResponse> {
        return std::unexpected(AppError(kind, std::move(text)));
    };
    // A 2xx reply must decode as a token, and a decoding failure is of kind Other with the column
    // where it was noticed: the 20 characters of {"access_token":"t"} end at column 20, where
    // expires_in is found missing. For other statuses, 302 included, the error body is tried
    // first. Only the exact text invalid_grant gives Auth; other codes give Other. If that body
    // does not decode, as with a null description or trailing text, the result is a Network error
    // naming the HTTP status.
    const Case cases[] = {
        {200, R"({"access_token":"t","expires_in":0,"refresh_token":"r","scope":"s"})", TokenResponse {"t", 0, "r", "s"}},
        {200, R"( {"access_token":"t","expires_in":5,"refresh_token":null,"scope":null} )",
            TokenResponse {"t", 5, std::nullopt, std::nullopt}},
        {203, R"({"access_token":"t","expires_in":5})", TokenResponse {"t", 5, std::nullopt, std::nullopt}},
        {200, R"({"access_token":"t"})", err(Kind::Other, "Google: missing field `expires_in` at line 1 column 20")},
        {200, R"({"expires_in":5})", err(Kind::Other, "Google: missing field `access_token` at line 1 column 16")},
        {200, R"({"access_token":"t","expires_in":-5})",
            err(Kind::Other, "Google: invalid value: integer `-5`, expected usize at line 1 column 35")},
        {200, R"({"access_token":"t","expires_in":5.5})",
            err(Kind::Other, "Google: invalid type: floating point `5.5`, expected usize at line 1 column 36")},
        {200, R"({"access_token":7,"expires_in":5})",
            err(Kind::Other, "Google: invalid type: integer `7`, expected a string at line 1 column 17")},
        {200, R"({"access_token":"t","expires_in":5,"scope":1})",
            err(Kind::Other, "Google: invalid type: integer `1`, expected a string at line 1 column 44")},
        {200, R"(["t"])", err(Kind::Other, "Google: invalid type: sequence, expected struct TokenResponse at line 1 column 1")},
        {200, R"({"access_token":"a","access_token":"b","expires_in":1})",
            err(Kind::Other, "Google: duplicate field `access_token` at line 1 column 34")},
        {200, R"({"access_token":"t","expires_in":1} x)",
            err(Kind::Other, "Google: trailing characters at line 1 column 37")},
        {400, R"({"error":"invalid_grant"})", err(Kind::Auth, "Google sign-in expired or was revoked ()")},
        {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
            err(Kind::Auth, "Google sign-in expired or was revoked (Token has been expired or revoked.)")},
        {401, R"({"error":"invalid_client","error_description":"Unauthorized","x":1})",
            err(Kind::Other, "Google: invalid_client Unauthorized")},
        {400, R"({"error":"INVALID_GRANT"})", err(Kind::Other, "Google: INVALID_GRANT ")},
        {400, R"({"error":"invalid_grant","error_description":null})", err(Kind::Network, "Google: HTTP 400 Bad Request")},
        {400, R"({"error":null})", err(Kind::Network, "Google: HTTP 400 Bad Request")},
        {400, R"({"error_description":"x"})", err(Kind::Network, "Google: HTTP 400 Bad Request")},
        {400, R"({"error":"invalid_grant"} trailing)", err(Kind::Network, "Google: HTTP 400 Bad Request")},
        {400, "", err(Kind::Network, "Google: HTTP 400 Bad Request")},
        {502, "<html><body>Bad Gateway</body></html>", err(Kind::Network, "Google: HTTP 502 Bad Gateway")},
        {599, "{}", err(Kind::Network, "Google: HTTP 599 <unknown status code>")},
        {302, R"({"error":"x","error_description":"y"})", err(Kind::Other, "Google: x y")},
    };
    // One stub serves the whole table, so its reply is set again before each request.
    for (const auto& c : cases) {
        stub.set_reply({.status = c.status, .body = c.body});
        auto reply = request();
        EXPECT_EQ(reply, c.expected) << c.status << " " << c.body << " -> "
                                     << (reply ? reply->access_token : reply.error().text());
    }
}

TEST_F(RequestTokenTest, UndecodableSuccessNamesTheProblemButNoTokenBytes)
{
    // The four bodies fail in different ways: a string cut off midway, text after a complete
    // object, HTML, and bare text. Each carries the marker that must not reach the error text.
    for (std::string body : {R"({"access_token":"ya29.SECRET)", R"({"access_token":"ya29.SECRET","expires_in":1} x)",
             "<html>ya29.SECRET</html>", R"(ya29.SECRET)"}) {
        stub.set_reply({.status = 200, .body = body});
        auto reply = request();
        ASSERT_FALSE(reply.has_value()) << body;
        EXPECT_EQ(reply.error().kind(), AppError::Kind::Other);
        EXPECT_TRUE(reply.error().text().starts_with("Google: ")) << reply.error().text();
        // The prefix "Google: " is 8 characters long, so a longer text proves that a description
        // follows it.
        EXPECT_GT(reply.error().text().size(), 8u);
        EXPECT_EQ(reply.error().text().find("SECRET"), std::string::npos) << reply.error().text();
    }
}

TEST(RequestToken, UnreachableEndpointIsANetworkError)
{
    int port;
    {
        // The stub lives only long enough to learn a port number. Leaving the block destroys it,
        // so the request below finds no listener there.
        test::HttpStub closed;
        port = closed.port();
    }
    Endpoints endpoints {.google_token_url = "http://127.0.0.1:" + std::to_string(port) + "/token"};
    // The marker stands in the request this time, to show that a connection error does not quote
    // the form.
    http::Form form {{"refresh_token", "SECRET"}};
    auto reply = async::block_on(request_token(std::move(form), endpoints));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), AppError::Kind::Network);
    EXPECT_TRUE(reply.error().text().starts_with("Google: ")) << reply.error().text();
    EXPECT_EQ(reply.error().text().find("SECRET"), std::string::npos);
}

} // namespace
} // namespace qm::oauth
