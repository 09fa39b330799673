/*
 * Checks how account_credential picks between the keyring, the token cache and the token endpoint.
 * The fixture wires all three to fakes and a clock that moves only when a test moves it. A call
 * reads the keyring first; a password account is finished there, while a Google account goes on to
 * a cached token or, when that is about to expire, to a renewal over HTTP. The tests follow this
 * path by counting requests and looking at what the cache and the keyring hold afterwards.
 */
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "oauth/credential.hpp"
#include "support/fake_keyring.hpp"
#include "support/http_stub.hpp"

namespace qm::oauth {
namespace {

const std::string kCurrent = "com.vandrel.quillmere";

class AccountCredentialTest : public ::testing::Test {
protected:
    AccountCredentialTest()
    {
        // Only the token address is set, as renewal is the one exchange these tests reach. The
        // default reply grants "fresh" for an hour; tests that need another answer replace it.
        endpoints.google_token_url = stub.url("/token");
        endpoints.google_client_id = "id-123";
        endpoints.google_client_secret = "secret-456";
        stub.set_reply({.body = R"({"access_token":"fresh","expires_in":3600})"});
    }

    // Blocks until the coroutine is done, so a test can look at the stub, the cache and the
    // keyring right after the call.
    Result<Credential> credential(settings::AuthKind auth, const std::string& email = "a@x")
    {
        settings::AccountConfig account {.email = email, .imap_host = "imap.x", .imap_port = 993, .auth = auth};
        return async::block_on(account_credential(account, {keyring, cache, endpoints}));
    }

    test::HttpStub stub;
    test::FakeKeyring keyring;
    // The cache asks for the time through a lambda that reads this field, so adding to now ages
    // every cached token at once, without sleeping.
    TokenCache::Clock::time_point now = TokenCache::Clock::time_point(std::chrono::hours(1000));
    TokenCache cache {[this] { return now; }};
    Endpoints endpoints;
};

TEST_F(AccountCredentialTest, PasswordAccountUsesTheKeyringOnly)
{
    keyring.entries[{kCurrent, "a@x"}] = "hunter2";
    EXPECT_EQ(credential(settings::AuthKind::Password), Credential::password("hunter2"));
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_FALSE(cache.contains("a@x"));
}

TEST_F(AccountCredentialTest, KeyringIsReadFirstEvenWithAUsableToken)
{
    // The token is good for an hour, yet both kinds of account report a missing password, because
    // the keyring entry is required before the cache is considered.
    cache_access_token("a@x", "cached", 3600, cache);
    for (auto auth : {settings::AuthKind::Google, settings::AuthKind::Password}) {
        EXPECT_EQ(credential(auth), Result<Credential>(std::unexpected(AppError::needs_setup("No password stored for a@x"))));
    }
    // A refused read must surface as a keyring error and not as a missing password, which would
    // send the user to set up the account again.
    keyring.fail_read = kCurrent;
    EXPECT_EQ(credential(settings::AuthKind::Google), Result<Credential>(std::unexpected(AppError::keyring("read refused"))));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(AccountCredentialTest, RenewsWithTheRefreshTokenAndCachesTheAnswer)
{
    // The slashes make the form encoding visible: "1//refresh" has to arrive in the request body
    // as 1%2F%2Frefresh.
    keyring.entries[{kCurrent, "a@x"}] = "1//refresh";
    stub.set_reply({.body = R"({"access_token":"fresh","expires_in":3600,"refresh_token":"other","scope":"s"})"});
    EXPECT_EQ(credential(settings::AuthKind::Google), Credential::oauth("fresh"));

    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "client_id=id-123&client_secret=secret-456&refresh_token=1%2F%2Frefresh&grant_type=refresh_token");
    EXPECT_EQ(cache.usable("a@x"), "fresh");
    // The reply's refresh token is not stored.
    EXPECT_EQ(keyring.entries.at({kCurrent, "a@x"}), "1//refresh");

    // The second call is answered from the cache, so the request count stays at one.
    EXPECT_EQ(credential(settings::AuthKind::Google), Credential::oauth("fresh"));
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(AccountCredentialTest, CachedTokenWith61SecondsLeftIsUsedWith60Renewed)
{
    keyring.entries[{kCurrent, "a@x"}] = "refresh";
    // The token lives 100 seconds. After 39 seconds 61 are left and it is used; one second later
    // 60 are left, which counts as too few, and a renewal is made.
    cache_access_token("a@x", "cached", 100, cache);
    now += std::chrono::seconds(39);
    EXPECT_EQ(credential(settings::AuthKind::Google), Credential::oauth("cached"));
    EXPECT_TRUE(stub.requests().empty());

    now += std::chrono::seconds(1);
    EXPECT_EQ(credential(settings::AuthKind::Google), Credential::oauth("fresh"));
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(AccountCredentialTest, FailedRenewalKeepsTheOldEntryAndTriesAgain)
{
    keyring.entries[{kCurrent, "a@x"}] = "refresh";
    // With 30 seconds left the token is below the 60-second margin, so the first call already goes
    // to the endpoint.
    cache_access_token("a@x", "stale", 30, cache);
    stub.set_reply({.status = 400, .body = R"({"error":"invalid_grant","error_description":"Bad Request"})"});
    EXPECT_EQ(credential(settings::AuthKind::Google),
        Result<Credential>(std::unexpected(AppError::auth("Google sign-in expired or was revoked (Bad Request)"))));
    EXPECT_TRUE(cache.contains("a@x"));
    // The refresh token stays in the keyring even after invalid_grant, and the call list shows a
    // single read with no write or delete.
    EXPECT_EQ(keyring.entries.size(), 1u);
    EXPECT_EQ(keyring.calls, std::vector<std::string> {"read " + kCurrent});

    stub.set_reply({.status = 503, .body = "busy"});
    EXPECT_EQ(credential(settings::AuthKind::Google),
        Result<Credential>(std::unexpected(AppError::network("Google: HTTP 503 Service Unavailable"))));
    // The earlier failure isn't remembered: the second call sends a request of its own, and a 503
    // is reported as a network error, not as a lost sign-in.
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_TRUE(cache.contains("a@x"));

    // The old token is still there but no longer usable; the next success replaces it.
    cache_access_token("b@x", "other", 3600, cache);
    // The second account's token is in the cache to show that replacing one entry leaves the
    // others alone.
    stub.set_reply({.body = R"({"access_token":"fresh","expires_in":3600})"});
    EXPECT_EQ(credential(settings::AuthKind::Google), Credential::oauth("fresh"));
    EXPECT_EQ(cache.usable("a@x"), "fresh");
    EXPECT_EQ(cache.usable("b@x"), "other");
}

} // namespace
} // namespace qm::oauth
