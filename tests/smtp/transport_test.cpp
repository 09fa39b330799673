// The shared line transport under a slow or stuck peer, and the SMTP client's DATA on top of it:
// the time limit counts silence, for writes too.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "net/transport.hpp"
#include "smtp/client.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fault_proxy.hpp"

namespace qm::smtp {
namespace {

using namespace std::chrono_literals;
using test::FakeImapServer;
using test::FaultProxy;

class SlowPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new test::TempDir;
        s_pki = new test::TestPki(test::make_test_pki(s_dir->path().string(), {"localhost", "127.0.0.1"}));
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

Awaitable<net::TransportResult<void>> open_and_write(std::uint16_t port, net::ConnectOptions options, std::string bytes)
{
    auto context = net::make_tls_context();
    if (!context)
        co_return std::unexpected(net::TransportError::io(context.error()));
    std::string host = "127.0.0.1";
    auto transport = co_await net::Transport::open_tls(std::move(host), port, std::move(*context), options);
    if (!transport)
        co_return std::unexpected(net::TransportError::io("connect: " + transport.error().text));
    auto written = co_await (*transport)->write(bytes);
    if (!written)
        co_return written;
    // Closing now, with the server's TLS session tickets unread, would reset the connection and
    // drop what is still on its way; the server closes once it has read everything.
    for (;;) {
        std::string ignored;
        auto read = co_await (*transport)->read_some(ignored, 30s);
        if (!read || !*read)
            break;
    }
    co_return written;
}

TEST_F(SlowPeerTest, ASlowLinkThatKeepsTakingBytesFinishes)
{
    // About 5 MiB/s: the whole write takes well over the limit, each piece of it far less.
    const std::string body(12 * 1024 * 1024, 'x');
    FakeImapServer server(*s_pki, {"D"});
    FaultProxy proxy(server.port());
    proxy.slow(128 * 1024, 25ms);
    net::ConnectOptions options;
    options.read_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto written = async::block_on(open_and_write(proxy.port(), options, body + "\r\n.\r\n"));
    EXPECT_TRUE(written) << written.error();
    const auto data = server.data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].size(), body.size() + 2);
    // Only meaningful when the transfer did outlast the limit.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
}

const std::string kPlainLine = "C: AUTH PLAIN " + base64_encode(std::string("\0me@example.org\0secret", 22));

// Sends a large message through the proxy; `at_go_ahead` runs when the server's 354 arrives.
std::string send_through(std::uint16_t port, Duration timeout, std::function<void()> at_go_ahead)
{
    SmtpOptions options;
    options.ehlo_name = "client.test";
    options.timeout = timeout;
    options.trace = [at_go_ahead](char direction, std::string_view line) {
        if (direction == 'S' && line.starts_with("354"))
            at_go_ahead();
    };
    auto transport = build_smtp_transport(SmtpServer {"127.0.0.1", port, "me@example.org"}, Credential::password("secret"), options);
    OutgoingMessage message {"Subject: big\r\n\r\n" + std::string(32 * 1024 * 1024, 'x') + "\r\n", {"me@example.org", {"a@example.net"}}};
    auto sent = async::block_on(transport->send(message));
    if (sent)
        return "ok";
    const auto error = smtp_error({.smtp_host = "h"}, sent.error());
    return std::string(error.kind() == AppError::Kind::Network ? "network: " : "other: ") + sent.error().description();
}

const std::vector<std::string> kUpToData {"S: 220 fake", "C: EHLO client.test", "S: 250-fake", "S: 250 AUTH PLAIN", kPlainLine,
    "S: 235 ok", "C: MAIL FROM:<me@example.org>", "S: 250 ok", "C: RCPT TO:<a@example.net>", "S: 250 ok", "C: DATA",
    "S: 354 go", "D"};

TEST_F(SlowPeerTest, APeerThatStopsTakingBytesEndsTheWrite)
{
    FakeImapServer server(*s_pki, kUpToData);
    FaultProxy proxy(server.port());
    EXPECT_EQ(send_through(proxy.port(), 300ms, [&proxy] { proxy.stall(); }),
        "network: network error: timed out after 0 s writing to the server");
}

TEST_F(SlowPeerTest, AConnectionCutInsideDataIsAFailure)
{
    FakeImapServer server(*s_pki, kUpToData);
    FaultProxy proxy(server.port());
    // The proxy stops carrying the bytes; whether the client then meets a reset, the end of the
    // stream or the limit depends on the timing, but never on a success.
    const auto got = send_through(proxy.port(), 1s, [&proxy] { proxy.drop_after(FaultProxy::Direction::ToServer, 100000); });
    EXPECT_NE(got, "ok");
    EXPECT_TRUE(got.starts_with("other: ") || got.starts_with("network: ")) << got;
    EXPECT_TRUE(proxy.dropped());
}

} // namespace
} // namespace qm::smtp
