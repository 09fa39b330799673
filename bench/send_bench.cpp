// Sending a 10 MiB attachment: send_message's path from the size check to the final reply
// (files read, composed, sent over implicit TLS with AUTH PLAIN) to aiosmtpd, whose handler keeps
// nothing. The floor of the same run: a raw OpenSSL socket doing the same exchange, writing the
// identical composed, dot-stuffed bytes in one write. Runs interleaved, medians of
// QM_BENCH_RUNS (5). Target: send_message at most 1.25 × the floor. Also printed: composing
// alone, the SMTP client alone with the floor's bytes, and the peak resident set.
//
//   build/bench/send_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/send_message.hpp"
#include "compose/compose.hpp"
#include "compose/file_attachments.hpp"
#include "support/env.hpp"
#include "support/smtp_fixture.hpp"
#include "support/test_pki.hpp"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

// raw_send, the fixture's options, the account and both credentials share this login, so the two
// sides of the comparison authenticate alike.
constexpr const char* kUser = "me@example.org";
constexpr const char* kPassword = "secret";

// Being noreturn, it lets a caller dereference a result right after the failed case, with no else
// branch.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "send_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, so the sort leaves the caller's order alone. An odd count gives the middle value,
// an even one the mean of the middle two: {1, 2, 3, 10} gives 2.5. The list must not be empty;
// main runs at least one round.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Applies SMTP's transparency rule and adds the end-of-data line: "a\r\n.b" becomes
// "a\r\n..b\r\n.\r\n".
std::string dot_stuffed(const std::string& bytes)
{
    std::string out;
    // Room for one added dot per 64 bytes and for the ending, which takes at most five. It only
    // spares reallocations; the string still grows if there are more dots.
    out.reserve(bytes.size() + bytes.size() / 64 + 8);
    // The first byte of the message starts a line too, so a leading dot is doubled.
    bool line_start = true;
    for (char c : bytes) {
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = c == '\n';
    }
    // The terminating dot must stand on a line of its own. Empty input skips this and yields just
    // ".\r\n".
    if (!line_start)
        out += "\r\n";
    out += ".\r\n";
    return out;
}

// The raw exchange: one blocking TLS connection, replies read whole, DATA in one write.
class RawSmtp {
public:
    RawSmtp(const std::string& ca_file, std::uint16_t port)
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        // With no callback, a certificate that does not verify against the CA file loaded next
        // makes SSL_connect fail.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(m_ctx, ca_file.c_str(), nullptr) != 1)
            fail("floor: CA file");
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("floor: connect");
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        // The expected name has to be set before the handshake, which is when it is checked; main
        // has the certificate issued for this address too.
        SSL_set1_host(m_ssl, "127.0.0.1");
        if (SSL_connect(m_ssl) != 1)
            fail("floor: TLS handshake");
    }
    ~RawSmtp()
    {
        // The closing alert needs the open socket, so the descriptor goes after it. SSL_set_fd
        // leaves ownership of the descriptor here, hence the separate close.
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        ::close(m_fd);
        SSL_CTX_free(m_ctx);
    }

    void write(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // On a blocking socket in the default mode, this returns once everything is written,
            // so one pass is usual. The length is an int, which bounds what a single call can
            // take.
            const int n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0)
                fail("floor: write");
            done += static_cast<std::size_t>(n);
        }
    }
    // One whole reply; its code must be `expected`.
    void expect(const char* expected)
    {
        // Consumes lines until the last one of a reply: "250-SIZE" has a dash after the code and
        // continues, "250 OK" has a space and ends it. Bytes beyond that line stay in m_buffer for
        // the next call.
        while (true) {
            const auto end = m_buffer.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                if (line.compare(0, 3, expected) != 0)
                    fail("floor: unexpected reply " + line);
                // A line of the bare three-digit code also ends the reply.
                if (line.size() < 4 || line[3] == ' ')
                    return;
                continue;
            }
            char chunk[4096];
            const int n = SSL_read(m_ssl, chunk, sizeof chunk);
            if (n <= 0)
                fail("floor: read");
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    std::string m_buffer;
};

// Waits for each reply before the next command, without pipelining. Connecting, the handshake and
// closing happen inside, so they count in the floor's time.
void raw_send(const std::string& ca_file, std::uint16_t port, const smtp::OutgoingMessage& message, const std::string& stuffed)
{
    RawSmtp smtp(ca_file, port);
    smtp.expect("220");
    smtp.write("EHLO [127.0.0.1]\r\n");
    smtp.expect("250");
    // PLAIN is an empty authorization identity, NUL, user, NUL, password. The first NUL is built
    // with a count because a "\0" literal would convert to an empty string.
    const std::string plain = std::string(1, '\0') + kUser + '\0' + kPassword;
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size());
    smtp.write(std::string("AUTH PLAIN ") + encoded + "\r\n");
    g_free(encoded);
    smtp.expect("235");
    smtp.write("MAIL FROM:<" + message.envelope.from + ">\r\n");
    smtp.expect("250");
    for (const auto& to : message.envelope.to) {
        smtp.write("RCPT TO:<" + to + ">\r\n");
        smtp.expect("250");
    }
    smtp.write("DATA\r\n");
    smtp.expect("354");
    // The bytes already end with the terminating dot line, so the next 250 answers for the whole
    // message.
    smtp.write(stuffed);
    smtp.expect("250");
    smtp.write("QUIT\r\n");
    smtp.expect("221");
}

} // namespace

int main()
{
    const char* runs_text = std::getenv("QM_BENCH_RUNS");
    // atoi gives 0 for text that is no number, so "abc" and "0" both mean one run.
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 5;

    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost", "127.0.0.1"});
    // Set before the first send: the floor is handed the CA file directly, while the other clients
    // get no such argument.
    setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
    test::SmtpFixture::Options options;
    options.auth = "plain";
    options.user = kUser;
    options.password = kPassword;
    options.keep_nothing = true;
    test::SmtpFixture server(pki, options);

    const auto file = (dir.path() / "random.bin").string();
    {
        // A fixed seed gives the same content on each start. The size is a multiple of 8, so the
        // last memcpy ends exactly at the end of the buffer.
        std::mt19937_64 random(20261216);
        std::string bytes(10 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const auto word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is read.
        std::ofstream(file, std::ios::binary) << bytes;
    }

    settings::AccountConfig account;
    account.email = kUser;
    account.imap_host = "127.0.0.1";
    account.smtp_host = "127.0.0.1";
    account.smtp_port = server.port();
    compose::Draft draft;
    draft.account = kUser;
    draft.to = "you@example.net";
    draft.subject = "Ten MiB";
    draft.body = "Attached.\n";
    draft.attachments = {file};

    // The floor's bytes: one message composed as send_message composes it.
    auto files = compose::read_file_attachments(draft.attachments);
    if (!files)
        fail(files.error().text());
    auto composed = compose::compose_message(account, draft, *files);
    if (!composed)
        fail(composed.error().text());
    // Stuffed once, outside the timed loop, so the floor is charged only for the exchange.
    const std::string stuffed = dot_stuffed(composed->bytes);

    // One transport serves each run; building it is not part of the "alone" figure.
    auto transport = smtp::build_smtp_transport(account, Credential::password(kPassword));
    if (!transport)
        fail(transport.error().text());

    std::vector<double> sends, floors, composes, transports;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        auto sent = async::block_on(commands::send_draft(nullptr, account, Credential::password(kPassword), draft));
        if (!sent)
            fail("send_draft: " + sent.error().text());
        sends.push_back(seconds_since(start));

        start = Clock::now();
        raw_send(pki.ca_file, server.port(), *composed, stuffed);
        floors.push_back(seconds_since(start));

        start = Clock::now();
        // Uses the files read before the loop, so this time has no disk reads in it.
        auto again = compose::compose_message(account, draft, *files);
        if (!again)
            fail(again.error().text());
        composes.push_back(seconds_since(start));

        start = Clock::now();
        auto alone = async::block_on(transport->send(*composed));
        if (!alone)
            fail("transport: " + alone.error().description());
        transports.push_back(seconds_since(start));
    }

    // The high-water mark of the whole process, with the floor and the separate measurements
    // included, not of send_draft alone.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double send = median(sends), floor = median(floors);
    std::printf("message: %zu bytes composed, %zu on the wire\n", composed->bytes.size(), stuffed.size());
    std::printf("send_message path: median %.3f s over %d runs\n", send, runs);
    std::printf("raw OpenSSL floor: median %.3f s\n", floor);
    // The verdict uses the unrounded values: 1.254 s against 1.000 s prints 1.25 and still says
    // MISSED.
    std::printf("ratio: %.2f (target <= 1.25) %s\n", send / floor, send <= 1.25 * floor ? "ok" : "MISSED");
    std::printf("compose alone: median %.3f s\n", median(composes));
    std::printf("SMTP client alone (same bytes): median %.3f s\n", median(transports));
    // Linux reports ru_maxrss in KiB.
    std::printf("peak RSS: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    // A missed target shows only in the printed line; status 1 is kept for a step that failed.
    return 0;
}
