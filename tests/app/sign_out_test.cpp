/*
 * Drives a whole sign-out against a fake keyring, an HTTPS stub in place of Google and a real
 * cache database, then checks what each store still holds. For a Google account the stored token
 * is read and revoked first. Then the keyring entry goes, then the account's line in the list, and
 * last, under the account's lock, its cached rows, after which the account is marked stale. The
 * failure tests break one step at a time and show that earlier steps stay done and later ones do
 * not run, except that a failed revocation does not stop the sign-out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/sign_out.hpp"
#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "db/cache.hpp"
#include "settings/accounts.hpp"
#include "support/cache_sql.hpp"
#include "support/captured_stderr.hpp"
#include "support/env.hpp"
#include "support/fake_keyring.hpp"
#include "support/http_stub.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

const std::string kService(kAppId);

settings::AccountConfig account(std::string email, settings::AuthKind auth)
{
    return {.email = std::move(email), .imap_host = "imap.x.test", .imap_port = 993, .smtp_host = "smtp.x.test", .auth = auth};
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Reads back the port the kernel chose. The socket is never put into listening state, so a
    // later connection to that port is refused.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class SignOutTest : public ::testing::Test {
protected:
    // Gtest's fatal assertions cannot be used in a constructor, so a cache that fails to open is
    // thrown instead.
    SignOutTest()
    {
        // Makes the client accept the stub's certificate, which is signed by the test's own
        // authority.
        env.set("SSL_CERT_FILE", ca.ca_file());
        endpoints.google_revoke_url = google.url("/revoke");
        auto pool = db::open_cache_pool(cache_dir.path() / "cache.sqlite");
        if (!pool)
            throw std::runtime_error(pool.error().text());
        state = std::make_shared<AppState>(std::move(*pool));
    }

    void accounts(const std::vector<settings::AccountConfig>& list) { ASSERT_TRUE(settings::save_accounts(list)); }
    // Keeps the order and the duplicates of the stored list, so a test can check both. A list that
    // cannot be loaded fails the test and counts as empty.
    std::vector<std::string> emails()
    {
        auto list = settings::load_accounts();
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> out;
        for (const auto& a : list.value_or(std::vector<settings::AccountConfig> {}))
            out.push_back(a.email);
        return out;
    }
    void cache_rows(const std::string& email)
    {
        test::sql(state->pool, "INSERT INTO mailbox (account, name, uid_validity) VALUES ('" + email + "', 'INBOX', 1)");
    }
    std::int64_t mailboxes(const std::string& email)
    {
        return test::scalar(state->pool, "SELECT COUNT(*) FROM mailbox WHERE account = '" + email + "'");
    }
    bool stale(const std::string& email) { return state->take_stale().contains(email); }

    // Blocks the calling thread until the sign-out has finished. Tests that must act in the middle
    // of it call this from a second thread.
    Result<void> sign_out(const std::string& email)
    {
        return async::block_on(app::sign_out(state, email, oauth::CredentialSources {keyring, tokens, endpoints}));
    }

    test::ScopedXdg xdg;
    test::TempDir cache_dir;
    test::TestCa ca;
    test::ScopedEnv env;
    // Holds a pointer to ca, so ca must be declared before it.
    test::HttpStub google {&ca};
    test::FakeKeyring keyring;
    oauth::TokenCache tokens;
    Endpoints endpoints;
    // Declared last and so destroyed first: the fixture lets go of the pool before the directory
    // with the database file goes.
    std::shared_ptr<AppState> state;
};

TEST_F(SignOutTest, APasswordAccountIsRemovedWithoutAskingTheProvider)
{
    accounts({account("p@x.test", settings::AuthKind::Password), account("q@x.test", settings::AuthKind::Password)});
    keyring.entries[{kService, "p@x.test"}] = "password";
    cache_rows("p@x.test");
    cache_rows("q@x.test");

    ASSERT_TRUE(sign_out("p@x.test"));
    // Not even the token lookup happens for a password account, so a keyring that refuses reads
    // would not stop this sign-out.
    EXPECT_EQ(std::ranges::count(keyring.calls, "read " + kService), 0);
    EXPECT_TRUE(google.requests().empty());
    EXPECT_FALSE(keyring.entries.contains({kService, "p@x.test"}));
    EXPECT_EQ(emails(), std::vector<std::string> {"q@x.test"});
    EXPECT_EQ(mailboxes("p@x.test"), 0);
    EXPECT_EQ(mailboxes("q@x.test"), 1);
    EXPECT_TRUE(stale("p@x.test"));
}

TEST_F(SignOutTest, AGoogleAccountsStoredTokenIsRevokedAndItsAccessTokenDropped)
{
    accounts({account("g@x.test", settings::AuthKind::Google)});
    // The slashes and the space are there to be form-encoded: each slash becomes %2F and the space
    // becomes a plus sign in the body expected below.
    keyring.entries[{kService, "g@x.test"}] = "1//refresh token";
    oauth::cache_access_token("g@x.test", "ya29.a", 3600, tokens);
    test::CapturedStderr err;

    ASSERT_TRUE(sign_out("g@x.test"));
    auto seen = google.requests();
    // Fatal, because the checks below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/revoke");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body, "token=1%2F%2Frefresh+token");
    EXPECT_FALSE(tokens.contains("g@x.test"));
    EXPECT_EQ(emails(), std::vector<std::string> {});
    EXPECT_EQ(err.text(), "");
}

TEST_F(SignOutTest, AGoogleAccountWithoutTokenSkipsTheRevocation)
{
    accounts({account("g@x.test", settings::AuthKind::Google)});
    oauth::cache_access_token("g@x.test", "ya29.a", 3600, tokens);
    ASSERT_TRUE(sign_out("g@x.test"));
    EXPECT_TRUE(google.requests().empty());
    // The access token is dropped only on the path that found a refresh token. Without one, the
    // cached value stays.
    EXPECT_TRUE(tokens.contains("g@x.test"));
    EXPECT_EQ(emails(), std::vector<std::string> {});
}

// A revocation that gets no answer is printed, while one answered with status 500 passes silently.
// Both times the sign-out succeeds and the account is gone.
TEST_F(SignOutTest, OnlyAMissingAnswerIsReported)
{
    accounts({account("g@x.test", settings::AuthKind::Google)});
    keyring.entries[{kService, "g@x.test"}] = "1//secret-refresh";
    {
        endpoints.google_revoke_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/revoke";
        test::CapturedStderr err;
        ASSERT_TRUE(sign_out("g@x.test"));
        auto lines = err.lines();
        ASSERT_EQ(lines.size(), 1u) << err.text();
        EXPECT_TRUE(lines[0].starts_with("revoking the Google token of g@x.test failed: network error: Google: ")) << lines[0];
        // The message names the account but must not leak the token into the output.
        EXPECT_EQ(lines[0].find("secret-refresh"), std::string::npos);
        EXPECT_EQ(emails(), std::vector<std::string> {});
    }
    // The first sign-out removed the account, so it is stored again for the second half.
    accounts({account("g@x.test", settings::AuthKind::Google)});
    keyring.entries[{kService, "g@x.test"}] = "1//secret-refresh";
    endpoints.google_revoke_url = google.url("/revoke");
    google.set_reply({.status = 500, .body = "oops"});
    test::CapturedStderr err;
    ASSERT_TRUE(sign_out("g@x.test"));
    // One request in total, because the first attempt went to the closed port and never reached
    // the stub.
    EXPECT_EQ(google.requests().size(), 1u);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(emails(), std::vector<std::string> {});
}

TEST_F(SignOutTest, TheEmailIsComparedByteForByte)
{
    accounts({account("G@x.test", settings::AuthKind::Google), account("d@x.test", settings::AuthKind::Password),
        account("d@x.test", settings::AuthKind::Password)});
    keyring.entries[{kService, "G@x.test"}] = "1//r";
    // Differs from the stored address only in case, so it counts as unknown: nothing is revoked,
    // and the entry and the list stay as they were.
    ASSERT_TRUE(sign_out("g@x.test"));
    EXPECT_TRUE(google.requests().empty());
    EXPECT_TRUE(keyring.entries.contains({kService, "G@x.test"}));
    EXPECT_EQ(emails(), std::vector<std::string>({"G@x.test", "d@x.test", "d@x.test"}));

    // Both entries with this address go at once, not just the first match.
    ASSERT_TRUE(sign_out("d@x.test"));
    EXPECT_EQ(emails(), std::vector<std::string> {"G@x.test"});
}

TEST_F(SignOutTest, AnUnknownEmailStillRunsTheRemovalSteps)
{
    keyring.entries[{kService, "u@x.test"}] = "left over";
    cache_rows("u@x.test");
    ASSERT_TRUE(sign_out("u@x.test"));
    // This test never saved a list, so the file comes from the sign-out itself, which writes the
    // list even when no account matched.
    EXPECT_TRUE(xdg.config_exists("accounts.json"));
    EXPECT_EQ(emails(), std::vector<std::string> {});
    EXPECT_FALSE(keyring.entries.contains({kService, "u@x.test"}));
    EXPECT_EQ(mailboxes("u@x.test"), 0);
    EXPECT_TRUE(stale("u@x.test"));
}

// The read comes before every change, so its error leaves the token, the account and the stale
// mark untouched, and no request is sent.
TEST_F(SignOutTest, AKeyringThatCannotBeReadChangesNothing)
{
    accounts({account("g@x.test", settings::AuthKind::Google)});
    keyring.entries[{kService, "g@x.test"}] = "1//r";
    keyring.fail_read = kService;
    auto result = sign_out("g@x.test");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::keyring("read refused"));
    EXPECT_TRUE(google.requests().empty());
    EXPECT_TRUE(keyring.entries.contains({kService, "g@x.test"}));
    EXPECT_EQ(emails(), std::vector<std::string> {"g@x.test"});
    EXPECT_FALSE(stale("g@x.test"));
}

// By now the token is revoked and that is not undone. The account stays in the list because its
// removal comes after the keyring step.
TEST_F(SignOutTest, ADeleteFailureAfterTheRevocationIsTheAnswer)
{
    accounts({account("g@x.test", settings::AuthKind::Google)});
    keyring.entries[{kService, "g@x.test"}] = "1//r";
    keyring.fail_remove = kService;
    auto result = sign_out("g@x.test");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::keyring("remove refused"));
    EXPECT_EQ(google.requests().size(), 1u);
    EXPECT_EQ(emails(), std::vector<std::string> {"g@x.test"});
}

TEST_F(SignOutTest, ACacheThatCannotBeClearedLeavesTheAccountNotStale)
{
    accounts({account("p@x.test", settings::AuthKind::Password)});
    cache_rows("p@x.test");
    // Makes SQLite abort each delete from the mailbox table, so the clearing step fails while
    // reads and inserts still work.
    test::sql(state->pool, "CREATE TRIGGER refuse BEFORE DELETE ON mailbox BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto result = sign_out("p@x.test");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(result.error().text().starts_with("cache: ")) << result.error().text();
    EXPECT_EQ(emails(), std::vector<std::string> {});
    EXPECT_EQ(mailboxes("p@x.test"), 1);
    // The mark is set only after the rows are gone, so a failed clearing must not leave it behind.
    EXPECT_FALSE(stale("p@x.test"));
    // The error path has to release the lock too, or the next work on this account would wait
    // forever.
    EXPECT_FALSE(state->account_lock("p@x.test")->is_locked());
}

TEST_F(SignOutTest, TheClearingWaitsForTheAccountsLock)
{
    accounts({account("p@x.test", settings::AuthKind::Password)});
    cache_rows("p@x.test");
    auto lock = state->account_lock("p@x.test");
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    // Needs its own thread, since the sign-out will block on the lock held here.
    auto running = std::async(std::launch::async, [this] { return sign_out("p@x.test"); });
    // Once a waiter is counted, the sign-out has reached the lock. The two checks below then see a
    // fixed state: account removed, rows still present.
    while (lock->waiting() == 0)
        std::this_thread::yield();
    EXPECT_EQ(emails(), std::vector<std::string> {});
    EXPECT_EQ(mailboxes("p@x.test"), 1);
    held.reset();
    ASSERT_TRUE(running.get());
    EXPECT_EQ(mailboxes("p@x.test"), 0);
}

// Guards against writing back a list that was read before the revocation, which would lose an
// account added in the meantime.
TEST_F(SignOutTest, AnAccountAddedWhileTheRevocationStallsStays)
{
    accounts({account("g@x.test", settings::AuthKind::Google)});
    keyring.entries[{kService, "g@x.test"}] = "1//r";
    std::promise<void> arrived, go_on;
    auto released = go_on.get_future().share();
    // Runs on the stub's side: it reports that the request has arrived, then holds back the reply
    // until the test lets it go.
    google.set_handler([&](const test::HttpStub::Seen&) {
        arrived.set_value();
        released.wait();
        return test::HttpStub::Reply {};
    });
    auto running = std::async(std::launch::async, [this] { return sign_out("g@x.test"); });
    // From here the sign-out is stuck inside the revocation, so the new account is certain to be
    // added in between.
    arrived.get_future().wait();
    ASSERT_TRUE(settings::update_accounts([](std::vector<settings::AccountConfig>& list) -> Result<void> {
        list.push_back(account("new@x.test", settings::AuthKind::Password));
        return {};
    }));
    go_on.set_value();
    ASSERT_TRUE(running.get());
    EXPECT_EQ(emails(), std::vector<std::string> {"new@x.test"});
}

} // namespace
} // namespace qm::app
