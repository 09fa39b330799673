#pragma once

// The SMTP client as the program uses it: one transport per send or per account check, made from
// an account's outgoing-server settings and a credential, and dropped afterwards. There is no
// connection pool: every send and every check opens, uses and closes one connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/credential.hpp"
#include "core/error.hpp"
#include "settings/accounts.hpp"
#include "smtp/error.hpp"
#include "smtp/message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qm::smtp {

using async::Awaitable;
using Duration = std::chrono::steady_clock::duration;

// Implicit TLS from the first byte, or a plain start that must be upgraded with STARTTLS before
// anything else (there is no plain-text mode).
enum class TlsMode { Implicit, StartTls };

// Exactly 587 is STARTTLS; every other port, 465 and 25 included, is implicit TLS.
TlsMode tls_mode_for_port(std::uint16_t port);

// The outgoing server of an account: `smtp_host` and `smtp_port` as stored, `email` as the login.
struct SmtpServer {
    std::string host;
    std::uint16_t port = 465;
    std::string user;

    static SmtpServer of(const settings::AccountConfig& account);
};

// Receives each command ('C', login data as "<redacted>", a message as its size only) and each
// reply line ('S') as they cross the wire.
using Trace = std::function<void(char direction, std::string_view line)>;

struct SmtpOptions {
    // The name lookup and the connection attempts.
    Duration connect_timeout = std::chrono::seconds(60);
    // The longest silence while a reply or the TLS handshake is awaited, and the longest any piece
    // of a write may wait for the server to take it.
    Duration timeout = std::chrono::seconds(60);
    // The EHLO argument; empty means `ehlo_name()`.
    std::string ehlo_name;
    Trace trace;
};

// A transport for one send or one check. Making it opens nothing; each operation opens its own
// connection (TLS, greeting, EHLO, STARTTLS on 587, login) and closes it when done. Copies share
// the TLS context only. The transport and the message must outlive the operation awaited on them.
class SmtpTransport {
public:
    // Sends the message: MAIL, RCPT for each envelope entry, DATA, then QUIT. The first failure
    // ends it; recipients the server accepted before a failure are not taken back.
    Awaitable<SmtpResult<void>> send(const OutgoingMessage& message) const;
    // Opens a connection and logs in, then NOOP, whose answer is not judged, then QUIT.
    Awaitable<SmtpResult<void>> check() const;

    const SmtpServer& server() const { return m_server; }
    TlsMode tls_mode() const { return m_mode; }

private:
    friend Result<SmtpTransport> build_smtp_transport(SmtpServer, Credential, SmtpOptions);
    SmtpTransport(SmtpServer server, Credential credential, SmtpOptions options, std::shared_ptr<boost::asio::ssl::context> tls);

    SmtpServer m_server;
    Credential m_credential;
    SmtpOptions m_options;
    TlsMode m_mode;
    std::shared_ptr<boost::asio::ssl::context> m_tls;
};

// The transport for an account's outgoing server with the credential the caller hands in (the
// stored one when sending, a fresh one when an account is checked before it is saved). An OAuth
// credential logs in with XOAUTH2 only; a password with PLAIN when offered, else LOGIN. Fails only
// when the TLS parameters cannot be made: Network "SMTP: {}".
Result<SmtpTransport> build_smtp_transport(const settings::AccountConfig& account, const Credential& credential, SmtpOptions options = {});
Result<SmtpTransport> build_smtp_transport(SmtpServer server, Credential credential, SmtpOptions options = {});

} // namespace qm::smtp
