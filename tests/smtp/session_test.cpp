// The SMTP client against the scripted fake server: the exact lines of every exchange, STARTTLS on
// port 587, the login choices, and how each failure is classed.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base64.hpp"
#include "smtp/client.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"

namespace qm::smtp {
namespace {

using namespace std::chrono_literals;
using test::FakeImapServer;

// Shares one certificate authority and one server certificate among all tests of the suite. The
// client is never handed that authority: it reaches it through the environment, so a server using
// s_pki is accepted while one using another authority is refused. Both members are static because
// the suite-level hooks are static, and they are valid only between SetUpTestSuite and
// TearDownTestSuite.
class SmtpFakeServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory has to exist first, since the certificate files are written into it.
        s_dir = new test::TempDir;
        // Every loopback address but 127.0.0.1, so that 587 servers can live on 127.0.0.N and a
        // connection to 127.0.0.1 meets a certificate that does not name it.
        std::vector<std::string> names {"localhost"};
        // Keep this range equal to the one on_587 draws from, or a server could start on an
        // address its certificate does not name.
        for (int n = 2; n <= 254; ++n)
            names.push_back("127.0.0." + std::to_string(n));
        s_pki = new test::TestPki(test::make_test_pki(s_dir->path().string(), names));
        // SSL_CERT_FILE is the variable from which OpenSSL takes its default CA file. The last
        // argument, 1, replaces a value that is already set, so the machine's own setting cannot
        // decide the outcome.
        setenv("SSL_CERT_FILE", s_pki->ca_file.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        // Released in the reverse order of creation: the certificates go before the directory that
        // holds their files.
        delete s_pki;
        delete s_dir;
    }
    static inline test::TempDir* s_dir = nullptr;
    static inline test::TestPki* s_pki = nullptr;
};

const Credential kPassword = Credential::password("secret");
const Credential kToken = Credential::oauth("tok");
// The explicit length is needed because the text starts with a NUL, at which a plain string
// constructor would stop and yield nothing. It counts 1 + 14 for the NUL and the address, then 1 +
// 6 for the NUL and the password, which makes 22.
const std::string kPlainLine = "C: AUTH PLAIN " + base64_encode(std::string("\0me@example.org\0secret", 22));
// The literal is split after \x01 because a hex escape takes in every hex digit that follows, and
// the "a" of "auth" is one.
const std::string kXoauthLine = "C: AUTH XOAUTH2 " + base64_encode("user=me@example.org\x01" "auth=Bearer tok\x01\x01");

OutgoingMessage message(std::vector<std::string> to = {"a@example.net"})
{
    // One body line starts with a dot, so every message sent with this text exercises
    // dot-stuffing. The text is 27 bytes long and becomes 28 once that dot is doubled.
    return {"Subject: hi\r\n\r\n.dot\r\nbody\r\n", {"me@example.org", std::move(to)}};
}

SmtpOptions quick(Duration timeout = 5s)
{
    // The EHLO name is fixed because the scripts compare the client's lines exactly, and the
    // machine's own name would differ from host to host. The time-out argument leaves the
    // connection limit alone, so a test can shorten the wait for an answer without also making
    // connecting fragile.
    SmtpOptions options;
    options.ehlo_name = "client.test";
    options.timeout = timeout;
    options.connect_timeout = 5s;
    return options;
}

enum class Op { Send, Check };

// Turns a result into one comparable string that holds both the classification and the error text.
std::string show(const SmtpResult<void>& r)
{
    if (r)
        return "ok";
    // The class comes from the real mapping, smtp_error, while the text is taken from the client's
    // own error. That is why the placeholder host "h" does not turn up in any expected string.
    return (smtp_error({.smtp_host = "h"}, r.error()).kind() == AppError::Kind::Network ? "network: " : "other: ")
        + r.error().description();
}

// Runs one whole operation to its end and returns its outcome as text. The port also selects the
// TLS mode: 587 starts in plain text and upgrades, any other port begins with TLS.
std::string run(const std::string& host, std::uint16_t port, Op op, const Credential& credential = kPassword,
    SmtpOptions options = quick(), OutgoingMessage msg = message())
{
    // The options are moved in here, so they must not be read again further down.
    auto transport = build_smtp_transport(SmtpServer {host, port, "me@example.org"}, credential, std::move(options));
    if (!transport)
        return "build failed";
    if (op == Op::Check)
        return show(async::block_on(transport->check()));
    return show(async::block_on(transport->send(msg)));
}

// In a script, "S: " lines are sent by the server and "C: " lines are what it expects from the
// client. This opening stops right after the EHLO, so the piece that follows has to begin with the
// server's EHLO reply.
const std::vector<std::string> kGreeting {"S: 220 fake ESMTP", "C: EHLO client.test"};

// Joins the pieces in the given order into one script, without adding anything between them.
std::vector<std::string> script(std::initializer_list<std::vector<std::string>> pieces)
{
    std::vector<std::string> out;
    for (const auto& piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// The part of a successful send that comes after login, for the default sender and recipient. The
// "D" step takes the message data, between the 354 and the final 250. The QUIT belongs to it, so
// failing exchanges spell out their own shorter lines instead.
const std::vector<std::string> kTransaction {"C: MAIL FROM:<me@example.org>", "S: 250 ok", "C: RCPT TO:<a@example.net>",
    "S: 250 ok", "C: DATA", "S: 354 go", "D", "S: 250 queued", "C: QUIT", "S: 221 bye"};

// Derives from a script what the server should have recorded. Steps other than "C: " and "D" add
// nothing, as they are the server's own actions. A bare "C: " gives an empty string, which is how
// the single empty line after an XOAUTH2 error report is checked.
std::vector<std::string> client_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.starts_with("C: "))
            out.push_back(line.substr(3));
        else if (line == "D")
            out.push_back("<data: 28 bytes>");
    return out;
}

TEST_F(SmtpFakeServerTest, ImplicitTlsExchanges)
{
    struct Case {
        const char* name;
        Op op;
        Credential credential;
        std::vector<std::string> script;
        std::string expected;
    };
    // Each script ends where the exchange should end, and the expected text shows the class. A 4xx
    // reply is transient and counts as "network", as with the 451 for the recipient; a 5xx reply
    // is permanent and counts as "other", as with the 554 after the data. When no usable login is
    // offered, the script stops at the EHLO reply, so the client has to give up by itself without
    // trying a login.
    const std::vector<Case> cases {
        {"PLAIN when offered", Op::Send, kPassword,
            script({kGreeting, {"S: 250-fake", "S: 250 AUTH LOGIN PLAIN", kPlainLine, "S: 235 ok"}, kTransaction}), "ok"},
        {"LOGIN otherwise", Op::Send, kPassword,
            script({kGreeting,
                {"S: 250-fake", "S: 250 AUTH LOGIN CRAM-MD5", "C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6",
                    "C: " + base64_encode("me@example.org"), "S: 334 UGFzc3dvcmQ6", "C: " + base64_encode("secret"),
                    "S: 235 ok"},
                kTransaction}),
            "ok"},
        {"the older AUTH= form", Op::Send, kPassword,
            script({kGreeting, {"S: 250-fake", "S: 250 auth=plain", kPlainLine, "S: 235 ok"}, kTransaction}), "ok"},
        {"XOAUTH2 for a token, even beside PLAIN", Op::Send, kToken,
            script({kGreeting, {"S: 250-fake", "S: 250 AUTH PLAIN XOAUTH2", kXoauthLine, "S: 235 ok"}, kTransaction}), "ok"},
        {"XOAUTH2 error challenge gets one empty line", Op::Send, kToken,
            script({kGreeting,
                {"S: 250-fake", "S: 250 AUTH XOAUTH2", kXoauthLine, "S: 334 eyJzdGF0dXMiOiI0MDEifQ==", "C: ",
                    "S: 535 5.7.8 Username and Password not accepted"}}),
            "other: permanent error (535): 5.7.8 Username and Password not accepted"},
        {"XOAUTH2 challenge twice", Op::Send, kToken,
            script({kGreeting, {"S: 250-fake", "S: 250 AUTH XOAUTH2", kXoauthLine, "S: 334 e30=", "C: ", "S: 334 e30="}}),
            "other: response error: the server asked for XOAUTH2 data again after its error report"},
        {"token without XOAUTH2", Op::Send, kToken, script({kGreeting, {"S: 250-fake", "S: 250 AUTH PLAIN LOGIN"}}),
            "other: internal client error: the server offers no XOAUTH2 login"},
        {"no AUTH at all", Op::Send, kPassword, script({kGreeting, {"S: 250-fake", "S: 250 8BITMIME"}}),
            "other: internal client error: the server offers no login"},
        {"no common mechanism", Op::Check, kPassword, script({kGreeting, {"S: 250-fake", "S: 250 AUTH CRAM-MD5 GSSAPI"}}),
            "other: internal client error: no login mechanism in common with the server (it offers CRAM-MD5 GSSAPI)"},
        {"refused login", Op::Send, kPassword,
            script({kGreeting, {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 535 5.7.8 bad credentials"}}),
            "other: permanent error (535): 5.7.8 bad credentials"},
        {"421 greeting", Op::Send, kPassword, {"S: 421 4.3.2 busy"}, "network: transient error (421): 4.3.2 busy"},
        {"greylisted recipient", Op::Send, kPassword,
            script({kGreeting,
                {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 235 ok", "C: MAIL FROM:<me@example.org>", "S: 250 ok",
                    "C: RCPT TO:<a@example.net>", "S: 451 4.7.1 greylisted"}}),
            "network: transient error (451): 4.7.1 greylisted"},
        {"message refused after the dot", Op::Send, kPassword,
            script({kGreeting,
                {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 235 ok", "C: MAIL FROM:<me@example.org>", "S: 250 ok",
                    "C: RCPT TO:<a@example.net>", "S: 250 ok", "C: DATA", "S: 354 go", "D", "S: 554 5.6.0 spam"}}),
            "other: permanent error (554): 5.6.0 spam"},
        {"DATA answered 250", Op::Send, kPassword,
            script({kGreeting,
                {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 235 ok", "C: MAIL FROM:<me@example.org>", "S: 250 ok",
                    "C: RCPT TO:<a@example.net>", "S: 250 ok", "C: DATA", "S: 250 what"}}),
            "other: response error: unexpected reply 250 what"},
        {"check ignores what NOOP answers", Op::Check, kPassword,
            script({kGreeting, {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 235 ok", "C: NOOP", "S: 502 no", "C: QUIT", "S: 221 bye"}}),
            "ok"},
        {"endless reply line", Op::Send, kPassword, script({kGreeting, {"E"}}),
            "other: response error: reply line longer than 4096 bytes"},
        {"not a reply", Op::Send, kPassword, {"S: * OK IMAP4rev1"}, "other: response error: not a reply line: \"* OK IMAP4rev1\""},
        {"closed after the greeting", Op::Send, kPassword, script({kGreeting, {"X"}}),
            "other: Connection error: the server closed the connection"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so recorded lines and mismatches cannot carry over from
        // the one before.
        FakeImapServer server(*s_pki, c.script);
        // Connects by the name "localhost" because the certificate carries that name but not
        // 127.0.0.1.
        EXPECT_EQ(run("localhost", server.port(), c.op, c.credential), c.expected) << c.name;
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
        // Comparing the full list also catches a client that stopped early or left a line out,
        // even if its result text happened to match.
        EXPECT_EQ(server.received(), client_lines(c.script)) << c.name;
    }
}

TEST_F(SmtpFakeServerTest, MessageGoesOutDotStuffedAndEveryRecipientInOrder)
{
    FakeImapServer server(*s_pki,
        script({kGreeting,
            {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 235 ok", "C: MAIL FROM:<me@example.org>", "S: 250 ok",
                "C: RCPT TO:<b@example.net>", "S: 250 ok", "C: RCPT TO:<a@example.net>", "S: 250 ok",
                "C: RCPT TO:<b@example.net>", "S: 250 ok", "C: DATA", "S: 354 go", "D", "S: 250 queued", "C: QUIT",
                "S: 221 bye"}}));
    // The repeated recipient and the unsorted order are deliberate: b, a, b has to arrive as three
    // RCPT lines, neither merged nor reordered.
    EXPECT_EQ(run("localhost", server.port(), Op::Send, kPassword, quick(),
                  message({"b@example.net", "a@example.net", "b@example.net"})),
        "ok");
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    // The recorded data is still in its wire form, with ".dot" as "..dot", but without the line
    // holding the closing dot.
    EXPECT_EQ(server.data(), std::vector<std::string> {"Subject: hi\r\n\r\n..dot\r\nbody\r\n"});
}

TEST_F(SmtpFakeServerTest, LineBreakInAnAddressSendsNoTransaction)
{
    // Two shapes of the same problem: a CRLF that would smuggle in a second RCPT command, and a
    // lone LF at the very end.
    for (std::string to : {"a@example.net>\r\nRCPT TO:<evil@example.net", "a@example.net\n"}) {
        // The script stops expecting lines after the login and then waits, so a MAIL FROM would
        // not be part of the plan.
        FakeImapServer server(*s_pki, script({kGreeting, {"S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine, "S: 235 ok", "W"}}));
        // The valid address comes first on purpose. If recipients were checked one at a time while
        // sending, MAIL and the first RCPT would already be out when the second one failed.
        EXPECT_EQ(run("localhost", server.port(), Op::Send, kPassword, quick(), message({"ok@example.net", to})),
            "other: internal client error: refused to send RCPT: CR or LF in the command");
        const auto received = server.received();
        // Two lines means the EHLO and the login. This is an ASSERT because the next check indexes
        // into the list.
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[1], kPlainLine.substr(3));
    }
}

TEST_F(SmtpFakeServerTest, SilenceEndsInANetworkError)
{
    // The server falls silent at two points: before its greeting, and after it has taken the EHLO.
    for (std::vector<std::string> lines : {std::vector<std::string> {"W"}, script({kGreeting, {"W"}})}) {
        FakeImapServer server(*s_pki, lines);
        const auto got = run("localhost", server.port(), Op::Send, kPassword, quick(200ms));
        // Only the start of the text is compared, which leaves the stated duration open.
        EXPECT_TRUE(got.starts_with("network: network error: no answer from the server within")) << got;
    }
}

// 587 needs a server on that very port: 127.0.0.N with N drawn at random, drawn again while taken.
std::unique_ptr<FakeImapServer> on_587(const test::TestPki& pki, std::vector<std::string> lines, std::string& host)
{
    std::mt19937 random(std::random_device {}());
    for (int attempt = 0; attempt < 50; ++attempt) {
        host = "127.0.0." + std::to_string(std::uniform_int_distribution<int>(2, 254)(random));
        try {
            // The script is passed without a move, so it is still whole for the next attempt if
            // this one throws.
            return std::make_unique<FakeImapServer>(pki, lines, FakeImapServer::Start::Plain, host, 587);
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error("no free 127.0.0.N:587");
}

TEST_F(SmtpFakeServerTest, Port587UpgradesBeforeAnythingElse)
{
    // PLAIN is offered before TLS as well, as bait: a client that logged in too early, or
    // remembered this list after the upgrade, would send AUTH PLAIN and break the script.
    const std::vector<std::string> plain_ehlo {"S: 250-fake", "S: 250-STARTTLS", "S: 250 AUTH PLAIN"};
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::string expected;
    };
    // In the scripts "T" is the switch to TLS. The last case sends the go-ahead and a further
    // reply as one raw piece, so the extra bytes are with the client before TLS starts. Accepting
    // them would let unencrypted text pass as an answer given under TLS.
    const std::vector<Case> cases {
        // Only what the server offers under TLS counts: LOGIN, not the PLAIN of the plain EHLO.
        {"upgrade, EHLO again, then login", script({kGreeting, plain_ehlo,
            {"C: STARTTLS", "S: 220 go ahead", "T", "C: EHLO client.test", "S: 250-fake", "S: 250 AUTH LOGIN",
                "C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + base64_encode("me@example.org"), "S: 334 UGFzc3dvcmQ6",
                "C: " + base64_encode("secret"), "S: 235 ok", "C: NOOP", "S: 250 ok", "C: QUIT", "S: 221 bye"}}),
            "ok"},
        {"no STARTTLS offered", script({kGreeting, {"S: 250-fake", "S: 250 AUTH PLAIN LOGIN", "W"}}),
            "other: internal client error: the server on port 587 does not offer STARTTLS"},
        {"STARTTLS refused", script({kGreeting, plain_ehlo, {"C: STARTTLS", "S: 454 4.7.0 TLS not available"}}),
            "network: transient error (454): 4.7.0 TLS not available"},
        {"plain text after the go-ahead", script({kGreeting, plain_ehlo, {"C: STARTTLS", "R: 220 go ahead\\r\\n250 AUTH PLAIN\\r\\n", "W"}}),
            "other: response error: the server sent more after its STARTTLS reply, before TLS began"},
    };
    for (const auto& c : cases) {
        std::string host;
        // This has to come before the call to run, as it fills in host.
        auto server = on_587(*s_pki, c.script, host);
        EXPECT_EQ(run(host, 587, Op::Check), c.expected) << c.name;
        EXPECT_EQ(server->mismatches(), std::vector<std::string> {}) << c.name;
        auto received = server->received();
        // A waiting server records nothing more: neither QUIT nor a login went out in plain text.
        EXPECT_EQ(received, client_lines(c.script)) << c.name;
    }
}

TEST_F(SmtpFakeServerTest, CertificateChecks)
{
    {
        // The certificate names neither 127.0.0.1 ...
        FakeImapServer server(*s_pki, {"S: 220 fake"});
        // The authority is the trusted one here, so the missing name alone must cause the failure.
        const auto got = run("127.0.0.1", server.port(), Op::Send);
        EXPECT_TRUE(got.starts_with("network: tls error: ")) << got;
    }
    // A second authority with its own directory. SSL_CERT_FILE still points at the shared one, so
    // the client does not know this issuer.
    test::TempDir other;
    // The names cover "localhost", so in the next block only the unknown issuer can be the reason
    // for a refusal.
    auto stranger = test::make_test_pki(other.path().string(), {"localhost", "127.0.0.1"});
    {
        // ... nor may a certificate from an unknown authority pass, with implicit TLS ...
        FakeImapServer server(stranger, {"S: 220 fake"});
        const auto got = run("localhost", server.port(), Op::Send);
        EXPECT_TRUE(got.starts_with("network: tls error: ")) << got;
        // The server's side confirms that the handshake itself broke off, rather than the client
        // finishing it and objecting later.
        EXPECT_TRUE(server.handshake_failed());
    }
    {
        // ... or after STARTTLS.
        std::string host;
        auto server = on_587(stranger, script({kGreeting, {"S: 250-fake", "S: 250 STARTTLS", "C: STARTTLS", "S: 220 go", "T"}}), host);
        const auto got = run(host, 587, Op::Send);
        EXPECT_TRUE(got.starts_with("network: tls error: ")) << got;
    }
}

TEST_F(SmtpFakeServerTest, ConnectFailures)
{
    std::uint16_t closed = 0;
    {
        // Borrows a port that the system has just handed out. The probe is destroyed at the end of
        // this block, which leaves nothing listening there.
        FakeImapServer probe(*s_pki, {});
        closed = probe.port();
    }
    // A refused connection is classed "other", while the time-out at the end of this test is
    // "network", although both texts begin with "network error".
    EXPECT_EQ(run("127.0.0.1", closed, Op::Send), "other: network error: Connection refused");
    // The .invalid domain is reserved and does not resolve. The wording after the prefix depends
    // on the resolver, so it is not compared.
    const auto unknown = run("no-such-host.invalid", 465, Op::Send);
    EXPECT_TRUE(unknown.starts_with("other: network error: ")) << unknown;

    // A listener whose backlog is full leaves further connection attempts unanswered.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. This constructor already binds and listens, with
    // the default backlog.
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Listening again shrinks the backlog to its minimum. Nothing calls accept, so the one
    // connection made by filler stays queued and keeps the place occupied; filler must therefore
    // live until run has returned.
    listener.listen(0);
    boost::asio::ip::tcp::socket filler(io);
    filler.connect(listener.local_endpoint());
    auto options = quick();
    // Far below the 5 s for answers, so it is the connection limit that ends the attempt.
    options.connect_timeout = 300ms;
    EXPECT_EQ(run("127.0.0.1", listener.local_endpoint().port(), Op::Send, kPassword, options),
        "network: network error: timed out connecting to 127.0.0.1");
}

TEST_F(SmtpFakeServerTest, TraceRedactsLoginData)
{
    // LOGIN is used because it sends user name and password as two separate lines, each of which
    // has to be hidden.
    FakeImapServer server(*s_pki, script({kGreeting, {"S: 250-fake", "S: 250 AUTH LOGIN", "C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6",
                                                         "C: " + base64_encode("me@example.org"), "S: 334 UGFzc3dvcmQ6",
                                                         "C: " + base64_encode("secret"), "S: 235 ok"},
                                             kTransaction}));
    std::vector<std::string> lines;
    auto options = quick();
    // The callback holds a reference to lines, so lines must outlive the run.
    options.trace = [&lines](char direction, std::string_view line) { lines.push_back(std::string(1, direction) + " " + std::string(line)); };
    EXPECT_EQ(run("localhost", server.port(), Op::Send, kPassword, options), "ok");
    // The server's challenges stay readable while both answers are hidden. The message appears
    // only as its size, 27 bytes, which is the count before dot-stuffing.
    const std::vector<std::string> expected {"S 220 fake ESMTP", "C EHLO client.test", "S 250-fake", "S 250 AUTH LOGIN", "C AUTH LOGIN",
        "S 334 VXNlcm5hbWU6", "C <redacted>", "S 334 UGFzc3dvcmQ6", "C <redacted>", "S 235 ok", "C MAIL FROM:<me@example.org>",
        "S 250 ok", "C RCPT TO:<a@example.net>", "S 250 ok", "C DATA", "S 354 go", "C <message of 27 bytes>", "S 250 queued",
        "C QUIT", "S 221 bye"};
    EXPECT_EQ(lines, expected);
    // Searches inside each line too, so the password would be noticed even as part of a longer
    // one.
    for (const auto& line : lines)
        EXPECT_EQ(line.find(base64_encode("secret")), std::string::npos);
}

} // namespace
} // namespace qm::smtp
