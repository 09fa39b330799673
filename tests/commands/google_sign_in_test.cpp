/*
 * Exercises Google sign-in, from the pure step that builds an account record up to a full run that
 * logs in to an IMAP and an SMTP server. The fixture answers the token and profile requests from
 * an HTTP stub and lets a fake browser complete the authorisation. What happens to the finished
 * account depends on the function given to set_add_account, so a test picks its own before calling
 * invoke. The replacements are free functions and exchange data with the tests through the globals
 * g_calls and g_keyring.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "app/account_registry.hpp"
#include "commands/google_sign_in.hpp"
#include "core/async/runtime.hpp"
#include "core/base64.hpp"
#include "core/identity.hpp"
#include "db/pool.hpp"
#include "settings/accounts.hpp"
#include "support/env.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_keyring.hpp"
#include "support/http_stub.hpp"
#include "support/scoped_xdg.hpp"
#include "support/smtp_fixture.hpp"

namespace qm::commands {
namespace {

using settings::AccountConfig;
using settings::AuthKind;

AccountConfig stored(std::string email, std::string display_name)
{
    // Hosts, ports and the watched set all differ from what a Google sign-in yields, so a value
    // wrongly carried over from the old account shows up in a comparison.
    return {.email = std::move(email), .display_name = std::move(display_name), .imap_host = "imap.old.test",
        .imap_port = 143, .smtp_host = "smtp.old.test", .smtp_port = 587, .watched = std::set<std::string> {"Work"}};
}

TEST(SignInAccount, BuildsTheGoogleAccountAndWhatItReplaces)
{
    Endpoints endpoints {.google_imap_host = "imap.mail.test", .google_smtp_host = "smtp.mail.test"};
    const oauth::SignInResult result {"Ann@Mail.test", "Ann from Google", "refresh", "access"};
    // Two entries equal the signed-in address when case is ignored. The first has no name, so a
    // search that ran on to the later one would wrongly yield "Second".
    const std::vector<AccountConfig> accounts = {stored("x@y.test", "X"), stored("ann@mail.TEST", ""),
        stored("ANN@mail.test", "Second"), stored("Bob@mail.test", "Bob")};
    // `replaces` is the caller's request, while `display_name` and `replaced` are the expected
    // results.
    struct Row {
        const char* name;
        std::vector<AccountConfig> accounts;
        std::optional<std::string> replaces;
        std::string display_name;
        std::optional<std::string> replaced;
    };
    // An explicit `replaces` wins over a match by address and is passed on even if no stored
    // account has it. Replacing Bob does not hand on his name: the new account is still "Ann from
    // Google".
    const std::vector<Row> rows = {
        {"new", {stored("x@y.test", "X")}, std::nullopt, "Ann from Google", std::nullopt},
        // The first match counts; its empty name gives way to the provider's.
        {"existing in another case", accounts, std::nullopt, "Ann from Google", "ann@mail.TEST"},
        {"existing with a name", {stored("ANN@MAIL.TEST", "Annie")}, std::nullopt, "Annie", "ANN@MAIL.TEST"},
        {"replaces another user", accounts, "Bob@mail.test", "Ann from Google", "Bob@mail.test"},
        {"replaces an unknown one", {stored("x@y.test", "X")}, "gone@mail.test", "Ann from Google", "gone@mail.test"},
        // Same letters, another length: not the same address.
        {"longer address", {stored("ann@mail.test ", "Other")}, std::nullopt, "Ann from Google", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto built = sign_in_account(result, row.accounts, row.replaces, endpoints);
        EXPECT_EQ(built.config,
            (AccountConfig {.email = "Ann@Mail.test", .display_name = row.display_name, .imap_host = "imap.mail.test",
                .imap_port = 993, .smtp_host = "smtp.mail.test", .smtp_port = 465, .watched = std::nullopt,
                .auth = AuthKind::Google}));
        EXPECT_EQ(built.replaces, row.replaced);
    }
}

struct AddAccountCall {
    AccountConfig config;
    std::string secret;
    std::optional<std::string> replaces;
    Credential login;
};
std::vector<AddAccountCall> g_calls;

// Stands in for the registry: it keeps the arguments and reports success without storing anything
// or contacting a mail server.
async::Awaitable<Result<void>> recording_add_account(
    std::shared_ptr<AppState>, AccountConfig config, std::string secret, std::optional<std::string> replaces, Credential login)
{
    g_calls.push_back({std::move(config), std::move(secret), std::move(replaces), std::move(login)});
    co_return Result<void> {};
}

class GoogleSignInCommand : public ::testing::Test {
protected:
    GoogleSignInCommand()
    {
        // Must be set before the first HTTPS request, because the stub's certificate is issued by
        // the test CA and would otherwise be rejected.
        env.set("SSL_CERT_FILE", ca.ca_file());
        endpoints.google_auth_url = "https://accounts.test/auth";
        endpoints.google_token_url = google.url("/token");
        endpoints.google_userinfo_url = google.url("/v1/userinfo");
        endpoints.google_mail_scope = "https://mail.test/";
        endpoints.google_imap_host = "imap.mail.test";
        endpoints.google_smtp_host = "smtp.mail.test";
        // Every target except /token gets the profile answer.
        google.set_handler([](const test::HttpStub::Seen& seen) -> test::HttpStub::Reply {
            if (seen.target == "/token")
                return {.body = R"({"access_token":"ya29.new","expires_in":3599,"refresh_token":"1//new","scope":"https://mail.test/"})"};
            return {.body = R"({"email":"Ann@Mail.test","name":"Ann"})"};
        });
        // The redirect must repeat the state value of this very authorisation request, which is
        // why the reply is built from the request and not fixed.
        browser.play([](const test::Authorisation& a) {
            return std::vector {test::visit(test::get_request("/?code=c&state=" + a.state()))};
        });
        auto pool = db::Pool::open(dir.path() / "cache.sqlite");
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // open is thrown instead.
        if (!pool)
            throw std::runtime_error(pool.error().text());
        context.state = std::make_shared<AppState>(std::move(*pool));
        context.app = std::make_shared<Application>(Application::Ports {.opener = &browser}, std::vector<std::string> {});
        g_calls.clear();
    }
    // Every test leaves the real registry in place for the tests after it.
    ~GoogleSignInCommand() override { set_add_account(static_cast<AddAccount>(&app::add_account)); }

    Result<Json> invoke(std::optional<std::string> replaces)
    {
        return async::block_on(google_sign_in(context, GoogleSignInArgs {std::move(replaces)},
            oauth::SignInSources {endpoints, cache, {std::chrono::seconds(60), std::chrono::seconds(60)}}));
    }

    // Declaration order matters: `google` takes the address of `ca`, and the application in
    // `context` points at `browser`, so each user is declared later and destroyed earlier than
    // what it uses.
    test::ScopedXdg xdg;
    test::TempDir dir;
    test::TestCa ca;
    test::ScopedEnv env;
    test::HttpStub google {&ca};
    test::FakeBrowser browser;
    oauth::TokenCache cache;
    Endpoints endpoints;
    CommandContext context;
};

TEST_F(GoogleSignInCommand, RecordsTheSignedInAccountWithItsTokens)
{
    ASSERT_TRUE(settings::save_accounts({stored("ann@mail.test", "Annie")}));
    set_add_account(&recording_add_account);
    auto answer = invoke("ann@mail.test");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json("Ann@Mail.test"));
    EXPECT_EQ(browser.authorisation()->at("login_hint"), "ann@mail.test");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].config.email, "Ann@Mail.test");
    EXPECT_EQ(g_calls[0].config.display_name, "Annie");
    EXPECT_EQ(g_calls[0].secret, "1//new");
    EXPECT_EQ(g_calls[0].replaces, "ann@mail.test");
    EXPECT_EQ(g_calls[0].login, Credential::oauth("ya29.new"));
    EXPECT_EQ(cache.usable("Ann@Mail.test"), "ya29.new");
}

// That an authorisation was recorded shows the browser step ran before the error. With no account
// to replace, no login hint is sent.
TEST_F(GoogleSignInCommand, WithoutTheRegistryTheSignInFailsAfterTheFlow)
{
    set_add_account(nullptr);
    auto answer = invoke(std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), AppError::other("account registry not available"));
    EXPECT_FALSE(browser.authorisation()->query.contains("login_hint"));
}

TEST_F(GoogleSignInCommand, AnUnreadableAccountsFileIsTheAnswer)
{
    set_add_account(&recording_add_account);
    // An array that is never closed, so parsing fails and nothing may reach the registry.
    xdg.write_config("accounts.json", "[");
    auto answer = invoke(std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(g_calls.empty());
}

// The real registry with both live checks; only the keyring is a fake.
test::FakeKeyring* g_keyring = nullptr;

// g_keyring must be set before this runs. `deps` lives in the coroutine frame and so outlasts the
// awaited call.
async::Awaitable<Result<void>> live_add_account(
    std::shared_ptr<AppState> state, AccountConfig config, std::string secret, std::optional<std::string> replaces, Credential login)
{
    app::RegistryDeps deps {*g_keyring, app::live_server_checks()};
    co_return co_await app::add_account(
        std::move(state), std::move(config), std::move(secret), std::move(replaces), std::move(login), deps);
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The recorded account names 993 and 465, so its peers listen on exactly those ports, each on a
// loopback address of its own choosing. Binding them needs the right to use ports below 1024.
TEST_F(GoogleSignInCommand, EndToEndThroughTheRegistryWithBothServers)
{
    test::TempDir pki_dir;
    std::vector<std::string> names {"localhost", "127.0.0.1"};
    for (int n = 2; n <= 254; ++n)
        names.push_back("127.0.0." + std::to_string(n));
    const auto pki = test::make_test_pki(pki_dir.path().string(), names);
    const std::string bundle = (pki_dir.path() / "both-ca.pem").string();
    // SSL_CERT_FILE names a single file, but the HTTP stub and the mail servers use different CAs,
    // so both go into one bundle. The temporary stream closes at the end of the statement, leaving
    // the file complete before it is used.
    std::ofstream(bundle, std::ios::binary) << file_text(ca.ca_file()) << "\n" << file_text(pki.ca_file);
    env.set("SSL_CERT_FILE", bundle);

    std::unique_ptr<test::SmtpFixture> smtp;
    try {
        smtp = std::make_unique<test::SmtpFixture>(pki,
            test::SmtpFixture::Options {.host = "random-loopback", .port = 465, .user = "Ann@Mail.test", .token = "ya29.new"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "port 465 cannot be bound: " << e.what();
    }
    // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be read
    // as part of the escape.
    const std::string token_line = base64_encode("user=Ann@Mail.test\x01" "auth=Bearer ya29.new\x01\x01");
    const std::vector<std::string> script {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: + ", "C: " + token_line,
        "S: * CAPABILITY IMAP4rev1", "S: A1 OK logged in", "C: A2 LOGOUT", "S: * BYE bye", "S: A2 OK"};
    std::unique_ptr<test::FakeImapServer> imap_server;
    std::mt19937 random(std::random_device {}());
    // Each failed bind draws another address, up to 50 times. After success, google_imap_host
    // holds the address in use.
    for (int attempt = 0; attempt < 50 && !imap_server; ++attempt) {
        endpoints.google_imap_host = "127.0.0." + std::to_string(std::uniform_int_distribution<int>(2, 254)(random));
        try {
            imap_server = std::make_unique<test::FakeImapServer>(pki, script, test::FakeImapServer::Start::Tls,
                endpoints.google_imap_host, 993);
        } catch (const std::exception&) {
        }
    }
    if (!imap_server)
        GTEST_SKIP() << "port 993 cannot be bound";
    endpoints.google_smtp_host = smtp->host();

    test::FakeKeyring keyring;
    g_keyring = &keyring;
    set_add_account(&live_add_account);
    auto answer = invoke(std::nullopt);
    // Cleared before the first ASSERT, which may return early and would leave the global pointing
    // at a destroyed local.
    g_keyring = nullptr;
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json("Ann@Mail.test"));

    EXPECT_EQ(imap_server->received(), (std::vector<std::string> {"A1 AUTHENTICATE XOAUTH2", token_line, "A2 LOGOUT"}));
    EXPECT_TRUE(imap_server->mismatches().empty());
    const auto auth = smtp->events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"], "XOAUTH2");
    EXPECT_EQ(auth[0]["login"], "Ann@Mail.test");
    EXPECT_EQ(auth[0]["success"], true);

    // Just the refresh token is kept; the short-lived access token must not appear here.
    EXPECT_EQ(keyring.entries, (std::map<test::FakeKeyring::Key, std::string> {{{std::string(kAppId), "Ann@Mail.test"}, "1//new"}}));
    EXPECT_EQ(settings::load_accounts().value(),
        (std::vector<AccountConfig> {{.email = "Ann@Mail.test", .display_name = "Ann", .imap_host = endpoints.google_imap_host,
            .imap_port = 993, .smtp_host = smtp->host(), .smtp_port = 465, .watched = std::nullopt, .auth = AuthKind::Google}}));
    EXPECT_EQ(context.state->take_stale(), (std::unordered_set<std::string> {"Ann@Mail.test"}));
}

} // namespace
} // namespace qm::commands
