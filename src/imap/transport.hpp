#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "imap/client_error.hpp"

namespace qm::imap {

using async::Awaitable;
using Duration = std::chrono::steady_clock::duration;

struct ConnectOptions {
    // Covers the name lookup and every connection attempt, nothing after them.
    Duration connect_timeout = std::chrono::seconds(15);
    // Longest silence of the server while a response (or the TLS handshake) is awaited.
    Duration read_timeout = std::chrono::seconds(120);
};

// A TLS connection from the first byte (implicit TLS): the peer's certificate is verified against
// the default trust store (which honours SSL_CERT_FILE) and its name against the host; SNI is sent
// and TLS 1.2 is the lowest version. Belongs to the task that opened it.
class Transport {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport();

    // Connects and completes the TLS handshake. Failures are already application errors: the
    // connection phase has its own texts ("timed out connecting to {}", "TLS: {}", ...).
    static Awaitable<Result<std::unique_ptr<Transport>>> connect(
        std::string host, std::uint16_t port, ConnectOptions options);

    // Reads what is available into `out`; none when `limit` passes first without a byte. The end
    // of the stream is ConnectionLost. An aborted task unwinds with operation_aborted instead.
    Awaitable<ClientResult<std::optional<std::size_t>>> read_some(std::string& out, Duration limit);

    // Writes all of `bytes` within the read timeout.
    Awaitable<ClientResult<void>> write(std::string_view bytes);

    const ConnectOptions& options() const { return m_options; }

private:
    Transport(std::unique_ptr<boost::asio::ssl::context> context, std::unique_ptr<Stream> stream, ConnectOptions options);

    struct Watchdog;

    std::unique_ptr<boost::asio::ssl::context> m_context;
    std::unique_ptr<Stream> m_stream;
    ConnectOptions m_options;
    std::shared_ptr<Watchdog> m_watchdog;
    bool m_read_ready_first = false;
    unsigned m_ready_reads = 0;
};

// Throws operation_aborted when the calling coroutine has been cancelled, so an abort unwinds the
// task instead of surfacing as a network failure.
Awaitable<void> throw_if_cancelled();

} // namespace qm::imap
