#include <gtest/gtest.h>

#include "app/accounts.hpp"
#include "commands/google_sign_in.hpp"
#include "core/async/runtime.hpp"
#include "db/pool.hpp"
#include "support/env.hpp"
#include "support/fake_browser.hpp"
#include "support/http_stub.hpp"
#include "support/scoped_xdg.hpp"

namespace qm::commands {
namespace {

using app::AccountConfig;
using app::AuthKind;

AccountConfig stored(std::string email, std::string display_name)
{
    return {.email = std::move(email), .display_name = std::move(display_name), .imap_host = "imap.old.test",
        .imap_port = 143, .smtp_host = "smtp.old.test", .smtp_port = 587, .watched = std::set<std::string> {"Work"}};
}

TEST(SignInAccount, BuildsTheGoogleAccountAndWhatItReplaces)
{
    Endpoints endpoints {.google_imap_host = "imap.mail.test", .google_smtp_host = "smtp.mail.test"};
    const oauth::SignInResult result {"Ann@Mail.test", "Ann from Google", "refresh", "access"};
    const std::vector<AccountConfig> accounts = {stored("x@y.test", "X"), stored("ann@mail.TEST", ""),
        stored("ANN@mail.test", "Second"), stored("Bob@mail.test", "Bob")};
    struct Row {
        const char* name;
        std::vector<AccountConfig> accounts;
        std::optional<std::string> replaces;
        std::string display_name;
        std::optional<std::string> replaced;
    };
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

async::Awaitable<Result<void>> recording_add_account(
    std::shared_ptr<app::AppState>, AccountConfig config, std::string secret, std::optional<std::string> replaces, Credential login)
{
    g_calls.push_back({std::move(config), std::move(secret), std::move(replaces), std::move(login)});
    co_return Result<void> {};
}

class GoogleSignInCommand : public ::testing::Test {
protected:
    GoogleSignInCommand()
    {
        env.set("SSL_CERT_FILE", ca.ca_file());
        endpoints.google_auth_url = "https://accounts.test/auth";
        endpoints.google_token_url = google.url("/token");
        endpoints.google_userinfo_url = google.url("/v1/userinfo");
        endpoints.google_mail_scope = "https://mail.test/";
        endpoints.google_imap_host = "imap.mail.test";
        endpoints.google_smtp_host = "smtp.mail.test";
        google.set_handler([](const test::HttpStub::Seen& seen) -> test::HttpStub::Reply {
            if (seen.target == "/token")
                return {.body = R"({"access_token":"ya29.new","expires_in":3599,"refresh_token":"1//new","scope":"https://mail.test/"})"};
            return {.body = R"({"email":"Ann@Mail.test","name":"Ann"})"};
        });
        browser.play([](const test::Authorisation& a) {
            return std::vector {test::visit(test::get_request("/?code=c&state=" + a.state()))};
        });
        auto pool = db::Pool::open(dir.path() / "cache.sqlite");
        if (!pool)
            throw std::runtime_error(pool.error().text());
        context.state = std::make_shared<app::AppState>(std::move(*pool));
        context.app = std::make_shared<app::Application>(app::Application::Ports {.opener = &browser}, std::vector<std::string> {});
        g_calls.clear();
    }
    ~GoogleSignInCommand() override { set_add_account(nullptr); }

    Result<Json> invoke(std::optional<std::string> replaces)
    {
        return async::block_on(google_sign_in(context, GoogleSignInArgs {std::move(replaces)},
            oauth::SignInSources {endpoints, cache, {std::chrono::seconds(60), std::chrono::seconds(60)}}));
    }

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
    ASSERT_TRUE(app::save_accounts({stored("ann@mail.test", "Annie")}));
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
    xdg.write_config("accounts.json", "[");
    auto answer = invoke(std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(g_calls.empty());
}

} // namespace
} // namespace qm::commands
