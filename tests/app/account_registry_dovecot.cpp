// Adding an account with the live IMAP check against the Dovecot that
// tests/support/dovecot-fixture starts, reached through a fault proxy that counts connections,
// and the live SMTP check against aiosmtpd (tests/support/smtp-fixture). The keyring is a fake.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "app/account_registry.hpp"
#include "app/sign_out.hpp"
#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "db/cache.hpp"
#include "support/dovecot_admin.hpp"
#include "support/fake_keyring.hpp"
#include "support/fault_proxy.hpp"
#include "support/scoped_xdg.hpp"
#include "support/smtp_fixture.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms for about 10 seconds. The condition is tested before the deadline, so one that
// already holds returns at once and the last sleep is still followed by one more look.
bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Real IMAP login with an SMTP check that succeeds without connecting, so tests using it need no
// SMTP server.
class LiveImapOnly final : public ServerChecks {
public:
    async::Awaitable<Result<void>> imap(settings::AccountConfig config, Credential login) override
    {
        co_return co_await live_server_checks().imap(std::move(config), std::move(login));
    }
    async::Awaitable<Result<void>> smtp(settings::AccountConfig, Credential) override { co_return Result<void> {}; }
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RegistryDovecot : public ::testing::Test {
protected:
    // The SMTP fixture's certificate comes from a CA of its own; both CAs are trusted at once.
    static void SetUpTestSuite()
    {
        // Held by pointer because the directory and certificates serve the whole suite, while
        // googletest builds a new fixture object for each test.
        s_dir = new test::TempDir;
        s_pki = new test::TestPki(test::make_test_pki(s_dir->path().string(), {"localhost", "127.0.0.1"}));
        const std::string bundle = (s_dir->path() / "both-ca.pem").string();
        // The newline keeps the last line of one PEM file from running into the first line of the
        // next. The temporary stream closes at the end of this statement, so the bundle is
        // complete before the variable names it.
        std::ofstream(bundle, std::ios::binary) << file_text(test::env_text("QM_DOVECOT_CA")) << "\n" << file_text(s_pki->ca_file);
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // Points back at the Dovecot CA alone before the directory with the bundle goes.
        // RegistryLive inherits this pair of functions, so they run once more for that suite and
        // assign the freed pointers anew.
        setenv("SSL_CERT_FILE", test::env_text("QM_DOVECOT_CA").c_str(), 1);
        delete s_pki;
        delete s_dir;
    }
    static inline test::TempDir* s_dir = nullptr;
    static inline test::TestPki* s_pki = nullptr;

    void SetUp() override
    {
        auto pool = db::open_cache_pool(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        state = std::make_shared<AppState>(std::move(*pool));
    }

    settings::AccountConfig dovecot_account()
    {
        settings::AccountConfig config;
        config.email = test::dovecot_user();
        config.imap_host = "localhost";
        // The proxy's port, not Dovecot's own, so that connections_accepted() sees every IMAP
        // connection the check makes.
        config.imap_port = proxy.port();
        config.smtp_host = "localhost";
        return config;
    }
    Result<void> add(settings::AccountConfig config, std::string password)
    {
        // Built before the call because the password is moved in the argument list, where the
        // order of evaluation is not fixed.
        auto login = Credential::password(password);
        return async::block_on(add_account(state, std::move(config), std::move(password), std::nullopt, std::move(login),
            RegistryDeps {keyring, *used_checks}));
    }

    // Declared first and so destroyed last: the cache file opened in SetUp lies under its root,
    // and the fixture's `state` lets go of the pool before that.
    test::ScopedXdg xdg;
    test::FakeKeyring keyring;
    LiveImapOnly checks;
    // Read at the time of each add(), so a test or a derived fixture can switch to other checks
    // beforehand.
    ServerChecks* used_checks = &checks;
    test::FaultProxy proxy {static_cast<std::uint16_t>(std::stoi(test::env_text("QM_DOVECOT_PORT")))};
    std::shared_ptr<AppState> state;
};

TEST_F(RegistryDovecot, TheImapCheckLogsInAndOut)
{
    ASSERT_TRUE(add(dovecot_account(), test::env_text("QM_DOVECOT_PASSWORD")));
    EXPECT_EQ(proxy.connections_accepted(), 1u);
    EXPECT_EQ(settings::load_accounts().value(), (std::vector<settings::AccountConfig> {dovecot_account()}));
    EXPECT_EQ(keyring.entries.at({std::string(kAppId), test::dovecot_user()}), test::env_text("QM_DOVECOT_PASSWORD"));
    // Polled, because the server may still count the session for a moment after the client is done
    // with it.
    EXPECT_TRUE(eventually([] { return !test::user_logged_in(); }));
}

TEST_F(RegistryDovecot, ARefusedImapLoginIsAuthAndChangesNothing)
{
    auto added = add(dovecot_account(), "wrong password");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), AppError::Kind::Auth) << added.error();
    EXPECT_FALSE(xdg.config_exists("accounts.json"));
    // No keyring call at all, not even a read: the login is checked before anything is stored. The
    // empty stale set means that no watcher would be restarted.
    EXPECT_TRUE(keyring.calls.empty());
    EXPECT_TRUE(state->take_stale().empty());
}

TEST_F(RegistryDovecot, ADuplicateContactsNoServer)
{
    auto listed = dovecot_account();
    ASSERT_TRUE(settings::save_accounts({listed}));
    // Upper case throughout, to show that addresses are compared without regard to letter case.
    // The error repeats the new spelling, not the listed one.
    auto again = listed;
    for (auto& c : again.email)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto added = add(again, test::env_text("QM_DOVECOT_PASSWORD"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), AppError::other(again.email + " is already added."));
    EXPECT_EQ(proxy.connections_accepted(), 0u);
}

// The live IMAP check; the SMTP check starts a sign-out of the same account and returns, so that
// the sign-out runs while the re-save stores its secret and writes the file.
class SignOutAfterImapCheck final : public ServerChecks {
public:
    std::function<void()> start_sign_out;

    async::Awaitable<Result<void>> imap(settings::AccountConfig config, Credential login) override
    {
        co_return co_await live_server_checks().imap(std::move(config), std::move(login));
    }
    async::Awaitable<Result<void>> smtp(settings::AccountConfig, Credential) override
    {
        start_sign_out();
        co_return Result<void> {};
    }
};

TEST_F(RegistryDovecot, ASignOutDuringAReSaveLeavesFileAndKeyringAgreeing)
{
    const std::string user = test::dovecot_user();
    const std::string password = test::env_text("QM_DOVECOT_PASSWORD");
    const std::pair<std::string, std::string> key {std::string(kAppId), user};
    oauth::TokenCache tokens;
    Endpoints endpoints;
    SignOutAfterImapCheck racing;
    used_checks = &racing;
    // Repeated because the interleaving of the two threads differs from round to round. Each round
    // starts from the same listed account and stored secret.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(settings::save_accounts({dovecot_account()}));
        keyring.entries = {{key, password}};
        std::future<Result<void>> signed_out;
        racing.start_sign_out = [&] {
            // std::launch::async is needed: a deferred call would run only at get(), after the
            // re-save had ended, and nothing would overlap.
            signed_out = std::async(std::launch::async, [&] {
                return async::block_on(sign_out(state, user, oauth::CredentialSources {keyring, tokens, endpoints}));
            });
        };
        // Passing `user` where add() passes nullopt makes this a re-save of the listed account;
        // otherwise it would be refused as a duplicate.
        auto added = async::block_on(add_account(
            state, dovecot_account(), password, user, Credential::password(password), RegistryDeps {keyring, racing}));
        ASSERT_TRUE(added) << added.error();
        auto removed = signed_out.get();
        ASSERT_TRUE(removed) << removed.error();
        const bool listed = !settings::load_accounts().value().empty();
        // Either side may win. What must not happen is a listed account without its secret, or a
        // secret left for an account no longer listed.
        EXPECT_EQ(listed, keyring.entries.contains(key));
    }
}

// Both checks live: the SMTP peer is aiosmtpd, logging in as the account with its password.
class RegistryLive : public RegistryDovecot {
protected:
    // Runs after the base members are initialised, so it replaces the pointer to `checks` set
    // there.
    RegistryLive() { used_checks = &live_server_checks(); }

    static test::SmtpFixture::Options smtp_options()
    {
        return {.user = test::dovecot_user(), .password = test::env_text("QM_DOVECOT_PASSWORD")};
    }
    settings::AccountConfig account_on(const test::SmtpFixture& smtp)
    {
        auto config = dovecot_account();
        config.smtp_host = smtp.host();
        config.smtp_port = smtp.port();
        return config;
    }
};

TEST_F(RegistryLive, TheSmtpCheckLogsInAndIgnoresTheNoopAnswer)
{
    for (const std::vector<std::string> replies : {std::vector<std::string> {}, {"NOOP=502 5.5.1 not implemented"}}) {
        SCOPED_TRACE(replies.empty() ? "NOOP accepted" : "NOOP answered 502");
        // The second round adds the same address again, which would be a duplicate in the first
        // round's directory.
        test::ScopedXdg fresh;
        state->take_stale();
        auto options = smtp_options();
        options.replies = replies;
        test::SmtpFixture smtp(*s_pki, options);
        const auto config = account_on(smtp);
        auto added = add(config, test::env_text("QM_DOVECOT_PASSWORD"));
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(settings::load_accounts().value(), (std::vector<settings::AccountConfig> {config}));
        const auto auth = smtp.events("auth");
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_EQ(auth[0]["login"], test::dovecot_user());
        EXPECT_EQ(auth[0]["success"], true);
        const auto commands = smtp.commands();
        ASSERT_FALSE(commands.empty());
        // QUIT comes last in both rounds, so a 502 to NOOP neither fails the check nor cuts the
        // session short.
        EXPECT_EQ(commands.back(), "+QUIT");
        EXPECT_TRUE(smtp.messages().empty());
        EXPECT_EQ(state->take_stale(), (std::unordered_set<std::string> {test::dovecot_user()}));
    }
}

TEST_F(RegistryLive, ARefusedOrMissingSmtpLoginIsOtherAndChangesNothing)
{
    struct Case {
        const char* name;
        test::SmtpFixture::Options options;
        std::string text;
    };
    auto refused = smtp_options();
    // The server's password is changed, not the account's, so the IMAP check before it still
    // passes and the failure can only come from SMTP.
    refused.password = "not the password";
    auto no_auth = smtp_options();
    no_auth.auth = "none";
    const std::vector<Case> cases {
        {"login refused", refused, ": permanent error (535): 5.7.8 Authentication credentials invalid"},
        {"no AUTH offered", no_auth, ": internal client error: the server offers no login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SmtpFixture smtp(*s_pki, c.options);
        auto added = add(account_on(smtp), test::env_text("QM_DOVECOT_PASSWORD"));
        ASSERT_FALSE(added);
        // A refused SMTP login is an `other` error that names the outgoing server, whereas a
        // refused IMAP login has the kind Auth.
        EXPECT_EQ(added.error(), AppError::other("outgoing server " + smtp.host() + c.text));
        EXPECT_FALSE(xdg.config_exists("accounts.json"));
        EXPECT_TRUE(keyring.calls.empty());
        EXPECT_TRUE(state->take_stale().empty());
        EXPECT_TRUE(smtp.messages().empty());
    }
}

TEST_F(RegistryLive, ADuplicateContactsNeitherServer)
{
    // The fixture is running and would accept the login, so its empty log shows that the duplicate
    // was found before any contact.
    test::SmtpFixture smtp(*s_pki, smtp_options());
    const auto listed = account_on(smtp);
    ASSERT_TRUE(settings::save_accounts({listed}));
    auto again = listed;
    for (auto& c : again.email)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto added = add(again, test::env_text("QM_DOVECOT_PASSWORD"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), AppError::other(again.email + " is already added."));
    EXPECT_EQ(proxy.connections_accepted(), 0u);
    EXPECT_TRUE(smtp.log().empty());
    EXPECT_TRUE(keyring.calls.empty());
}

} // namespace
} // namespace qm::app
