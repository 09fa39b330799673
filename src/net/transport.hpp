#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "net/error.hpp"

// The line transport both mail clients (IMAP and SMTP) speak over: TCP with TLS from the first
// byte or after an upgrade in place, reads and writes under a limit of silence.
namespace qm::net {

using async::Awaitable;
using Duration = std::chrono::steady_clock::duration;

struct ConnectOptions {
    // Covers the name lookup and every connection attempt, nothing after them.
    Duration connect_timeout = std::chrono::seconds(15);
    // Longest silence of the server while a response (or the TLS handshake) is awaited, and the
    // longest a piece of a write may wait for the peer to take it.
    Duration read_timeout = std::chrono::seconds(120);
};

// Why no connection (or no TLS on it) came about. Each client words these its own way.
struct ConnectFailure {
    enum class Kind {
        TimedOut, // the lookup and connection attempts outlasted connect_timeout
        Lookup, // the name did not resolve
        Refused, // every address refused or failed otherwise
        Tls, // the TLS handshake failed or the server stayed silent during it
    };
    Kind kind;
    std::string text; // the system's or the TLS library's description; empty for TimedOut

    bool operator==(const ConnectFailure&) const = default;
};

template <class T = void>
using ConnectResult = std::expected<T, ConnectFailure>;

using TlsContext = boost::asio::ssl::context;

// A client context that verifies the peer against the default trust store (which honours
// SSL_CERT_FILE) and refuses anything below TLS 1.2. Made by the caller so that it can fail before
// any connection; the error is the library's text. A context may serve several connections.
std::expected<std::shared_ptr<TlsContext>, std::string> make_tls_context();

// One connection, belonging to the task that opened it. While plain, reads and writes go to the
// socket; after `start_tls` they go through TLS.
class Transport {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport();

    // IMAP's form: implicit TLS with a context of its own; failures are already application
    // errors with their texts ("timed out connecting to {}", "TLS: {}", ...).
    static Awaitable<Result<std::unique_ptr<Transport>>> connect(
        std::string host, std::uint16_t port, ConnectOptions options);

    // A plain TCP connection within connect_timeout.
    static Awaitable<ConnectResult<std::unique_ptr<Transport>>> open_plain(
        std::string host, std::uint16_t port, ConnectOptions options);
    // A connection with TLS from the first byte.
    static Awaitable<ConnectResult<std::unique_ptr<Transport>>> open_tls(
        std::string host, std::uint16_t port, std::shared_ptr<TlsContext> context, ConnectOptions options);

    // Upgrades a plain connection in place: the handshake with the host it was opened for (SNI for
    // a name, certificate checked against the name or the address), within read_timeout.
    Awaitable<ConnectResult<void>> start_tls(std::shared_ptr<TlsContext> context);

    bool secure() const { return m_tls != nullptr; }
    // Bytes the system holds that were not read yet; a client checks that none came before it
    // starts TLS, so that nothing sent in plain text is taken for protected data.
    std::size_t unread_bytes();

    // Reads what is available into `out`; none when `limit` passes first without a byte. The end
    // of the stream is ConnectionLost. An aborted task unwinds with operation_aborted instead.
    Awaitable<TransportResult<std::optional<std::size_t>>> read_some(std::string& out, Duration limit);

    // Writes all of `bytes` in pieces, each of which must leave within read_timeout: a slow link
    // that keeps taking bytes finishes, a peer that stops taking them ends the write with an Io
    // error whose text starts "timed out".
    Awaitable<TransportResult<void>> write(std::string_view bytes);

    const ConnectOptions& options() const { return m_options; }

private:
    Transport(boost::asio::ip::tcp::socket socket, std::string host, ConnectOptions options);

    struct Watchdog;

    std::string m_host;
    boost::asio::ip::tcp::socket m_plain;
    std::shared_ptr<TlsContext> m_context;
    std::unique_ptr<Stream> m_tls;
    ConnectOptions m_options;
    std::shared_ptr<Watchdog> m_watchdog;
    bool m_read_ready_first = false;
    unsigned m_ready_reads = 0;
};

// Throws operation_aborted when the calling coroutine has been cancelled, so an abort unwinds the
// task instead of surfacing as a network failure.
Awaitable<void> throw_if_cancelled();

} // namespace qm::net
