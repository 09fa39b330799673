// The SMTP client against aiosmtpd (the fixture script): implicit TLS and STARTTLS on 587, each
// login mechanism, scripted refusals, and the message as the server received it.

#include <gtest/gtest.h>

#include "smtp/client.hpp"
#include "support/env.hpp"
#include "support/smtp_fixture.hpp"

namespace qm::smtp {
namespace {

using namespace std::chrono_literals;
using test::SmtpFixture;

// Holds one temporary directory and one set of test certificates for the whole suite; each test
// starts its own server from them. The pointers are filled and freed by the suite hooks, not by
// static constructors and destructors.
class AiosmtpdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new test::TempDir;
        std::vector<std::string> names {"localhost", "127.0.0.1"};
        for (int n = 2; n <= 254; ++n)
            names.push_back("127.0.0." + std::to_string(n));
        s_pki = new test::TestPki(test::make_test_pki(s_dir->path().string(), names));
        // OpenSSL takes its default trusted certificates from this variable, so it has to be set
        // before a client connects.
        setenv("SSL_CERT_FILE", s_pki->ca_file.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        delete s_pki;
        delete s_dir;
    }
    static inline test::TempDir* s_dir = nullptr;
    static inline test::TestPki* s_pki = nullptr;
};

// The generous default keeps ordinary tests from timing out; the slow greeting test passes a short
// limit instead.
SmtpOptions options_with(Duration timeout = 10s)
{
    SmtpOptions options;
    options.ehlo_name = "client.test";
    options.timeout = timeout;
    return options;
}

// Flattens a result into one string that tables can compare. The prefix comes from the error kind
// smtp_error assigns, and kinds other than Network all show as "other: ".
std::string show(const SmtpResult<void>& r)
{
    if (r)
        return "ok";
    return (smtp_error({.smtp_host = "h"}, r.error()).kind() == AppError::Kind::Network ? "network: " : "other: ")
        + r.error().description();
}

OutgoingMessage sample()
{
    // The body lines beginning with a dot need escaping in SMTP, where a lone dot ends the
    // message. One recipient appears twice, to show that the envelope is passed on without
    // removing duplicates.
    return {"From: me@example.org\r\nTo: a@example.net\r\nSubject: dots\r\n\r\n.\r\n..\r\n.leading\r\nlast line\r\n",
        {"me@example.org", {"a@example.net", "b@example.net", "a@example.net"}}};
}

// Builds a new transport for each call, so no connection or login carries over from one test step
// to the next.
std::string send(const SmtpFixture& fixture, const Credential& credential, const OutgoingMessage& message = sample(),
    SmtpOptions options = options_with())
{
    auto transport = build_smtp_transport(SmtpServer {fixture.host(), fixture.port(), "me@example.org"}, credential, std::move(options));
    return show(async::block_on(transport->send(message)));
}

std::string check(const SmtpFixture& fixture, const Credential& credential, SmtpOptions options = options_with())
{
    auto transport = build_smtp_transport(SmtpServer {fixture.host(), fixture.port(), "me@example.org"}, credential, std::move(options));
    return show(async::block_on(transport->check()));
}

TEST_F(AiosmtpdTest, ImplicitTlsSendKeepsTheBytesAndTheEnvelope)
{
    SmtpFixture fixture(*s_pki, {});
    const auto message = sample();
    EXPECT_EQ(send(fixture, Credential::password("secret"), message), "ok");
    // A leading plus marks a command that arrived over TLS. Here even the first EHLO has one,
    // since the connection is encrypted from the start.
    const std::vector<std::string> commands {"+EHLO client.test", "+AUTH PLAIN", "+MAIL FROM:<me@example.org>",
        "+RCPT TO:<a@example.net>", "+RCPT TO:<b@example.net>", "+RCPT TO:<a@example.net>", "+DATA", "+QUIT"};
    EXPECT_EQ(fixture.commands(), commands);
    const auto auth = fixture.events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
    EXPECT_EQ(auth[0]["login"], "me@example.org");
    EXPECT_EQ(auth[0]["success"], true);
    const auto messages = fixture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["mail_from"], "me@example.org");
    EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json({"a@example.net", "b@example.net", "a@example.net"}));
    // The received bytes must equal the original, so the escaping of dots added for the transfer
    // was undone exactly once.
    EXPECT_EQ(fixture.raw_message(1), message.bytes);
    EXPECT_EQ(messages[0]["parsed"]["defects"], nlohmann::json::array());
    EXPECT_EQ(messages[0]["parsed"]["parts"][0]["text"], ".\r\n..\r\n.leading\r\nlast line\r\n");
}

TEST_F(AiosmtpdTest, LoginMechanisms)
{
    struct Case {
        const char* name;
        SmtpFixture::Options options;
        Credential credential;
        std::string expected;
        std::string mechanism; // of the auth record, "" when none was made
    };
    // The server's offer and the credential together decide the mechanism: a password falls back
    // to LOGIN when PLAIN is not offered, while a token works only with XOAUTH2. When nothing
    // fits, the client reports an internal error without trying a login.
    const std::vector<Case> cases {
        {"LOGIN when PLAIN is missing", {.auth = "login"}, Credential::password("secret"), "ok", "LOGIN"},
        {"wrong password", {}, Credential::password("wrong"), "other: permanent error (535): 5.7.8 Authentication credentials invalid",
            "PLAIN"},
        {"XOAUTH2", {}, Credential::oauth("token"), "ok", "XOAUTH2"},
        {"XOAUTH2 refused after the error challenge", {.xoauth2_error = true}, Credential::oauth("stale"),
            "other: permanent error (535): 5.7.8 Authentication credentials invalid", "XOAUTH2"},
        {"a token where only passwords go", {.auth = "plain,login"}, Credential::oauth("token"),
            "other: internal client error: the server offers no XOAUTH2 login", ""},
        {"no AUTH", {.auth = "none"}, Credential::password("secret"), "other: internal client error: the server offers no login", ""},
    };
    for (const auto& c : cases) {
        SmtpFixture fixture(*s_pki, c.options);
        EXPECT_EQ(send(fixture, c.credential), c.expected) << c.name;
        const auto auth = fixture.events("auth");
        if (c.mechanism.empty()) {
            EXPECT_TRUE(auth.empty()) << c.name;
            // No AUTH command may appear here, so the credential was never sent.
            EXPECT_EQ(fixture.commands(), std::vector<std::string> {"+EHLO client.test"}) << c.name;
            continue;
        }
        ASSERT_EQ(auth.size(), 1u) << c.name;
        EXPECT_EQ(auth[0]["mechanism"], c.mechanism) << c.name;
        EXPECT_EQ(auth[0]["login"], "me@example.org") << c.name;
        // After refusing a token, the server first sends a challenge with the error details. The
        // client has to answer with an empty line before the final 535 arrives.
        if (c.options.xoauth2_error) {
            EXPECT_EQ(auth[0]["empty_line"], true) << c.name;
        }
        EXPECT_EQ(fixture.messages().size(), c.expected == "ok" ? 1u : 0u) << c.name;
    }
}

TEST_F(AiosmtpdTest, StartTlsOn587)
{
    {
        SmtpFixture fixture(*s_pki, {.tls = "starttls", .host = "random-loopback", .port = 587});
        EXPECT_EQ(send(fixture, Credential::password("secret")), "ok");
        auto commands = fixture.commands();
        // The range below takes four commands, so a shorter list has to stop the test first.
        ASSERT_GE(commands.size(), 4u);
        // Nothing but EHLO and STARTTLS in plain text.
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 4),
            (std::vector<std::string> {"EHLO client.test", "STARTTLS", "+EHLO client.test", "+AUTH PLAIN"}));
        // Counted before the check that follows, which uses the same server but is a separate
        // connection.
        EXPECT_EQ(fixture.messages().size(), 1u);
        EXPECT_EQ(check(fixture, Credential::password("secret")), "ok");
    }
    {
        // When STARTTLS is not offered, the client must give up rather than continue in plain
        // text. The log ending after EHLO shows that no login was tried.
        SmtpFixture fixture(*s_pki, {.tls = "starttls", .host = "random-loopback", .port = 587, .hide_starttls = true});
        EXPECT_EQ(send(fixture, Credential::password("secret")),
            "other: internal client error: the server on port 587 does not offer STARTTLS");
        EXPECT_EQ(fixture.commands(), std::vector<std::string> {"EHLO client.test"});
    }
}

TEST_F(AiosmtpdTest, ScriptedReplies)
{
    struct Case {
        std::string reply;
        bool check;
        std::string expected;
    };
    // Each entry names a command and the reply the server gives to it. A 4xx reply is reported as
    // a network error, a 5xx reply as another kind. NOOP is the exception: even a 500 answer lets
    // the check succeed.
    const std::vector<Case> cases {
        {"MAIL=451 4.7.1 greylisted, try again", false, "network: transient error (451): 4.7.1 greylisted, try again"},
        {"RCPT=550 5.1.1 no such user", false, "other: permanent error (550): 5.1.1 no such user"},
        {"DATA=552 5.3.4 too big", false, "other: permanent error (552): 5.3.4 too big"},
        {"NOOP=500 5.5.1 what", true, "ok"},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps scripted replies and recorded messages apart.
        SmtpFixture fixture(*s_pki, {.replies = {c.reply}});
        EXPECT_EQ(c.check ? check(fixture, Credential::password("secret")) : send(fixture, Credential::password("secret")), c.expected)
            << c.reply;
        // Holds for the successful case too, because a check never sends a message.
        EXPECT_EQ(fixture.messages().size(), 0u) << c.reply;
    }
}

TEST_F(AiosmtpdTest, ASlowGreetingOutlastsTheLimit)
{
    // The greeting has to come later than the 300 ms limit, or the check would simply succeed.
    SmtpFixture fixture(*s_pki, {.greeting_delay = 3});
    const auto got = check(fixture, Credential::password("secret"), options_with(300ms));
    // Only the start of the text is compared, which leaves the reported duration open.
    EXPECT_TRUE(got.starts_with("network: network error: no answer from the server within")) << got;
}

} // namespace
} // namespace qm::smtp
