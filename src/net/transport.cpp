#include "net/transport.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace qm::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Awaitable<void> sleep_until_limit(Duration limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(use_tuple);
}

bool stream_ended(const error_code& ec)
{
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string seconds_text(Duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The name lookup and the connection attempts, one address after another.
Awaitable<ConnectResult<void>> resolve_and_connect(tcp::socket& socket, const std::string& host, std::uint16_t port)
{
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (ec) {
        co_await throw_if_cancelled();
        co_return std::unexpected(ConnectFailure {ConnectFailure::Kind::Lookup, ec.message()});
    }
    if (endpoints.empty())
        co_return std::unexpected(ConnectFailure {ConnectFailure::Kind::Lookup, "could not resolve to any address"});
    error_code last;
    for (const auto& entry : endpoints) {
        if (socket.is_open())
            socket.close();
        auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
        if (!connect_ec)
            co_return ConnectResult<void> {};
        co_await throw_if_cancelled();
        last = connect_ec;
    }
    co_return std::unexpected(ConnectFailure {ConnectFailure::Kind::Refused, last.message()});
}

} // namespace

Awaitable<void> throw_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}


std::expected<std::shared_ptr<TlsContext>, std::string> make_tls_context()
{
    auto context = std::make_shared<TlsContext>(ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (!ec)
        context->set_verify_mode(ssl::verify_peer, ec);
    if (ec)
        return std::unexpected(ec.message());
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        return std::unexpected("could not require TLS 1.2");
    return context;
}

// Ends a read or a piece of a write that outlasts its limit by cancelling the socket's operations.
// A large answer arrives in thousands of reads, and racing each against a timer of its own costs
// more than the read itself; so the connection keeps one timer, which is moved only when an
// operation must end earlier than the timer is set for. When it fires before the operation's
// deadline (the deadline moved on with each operation), it waits again for the rest.
struct Transport::Watchdog {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    explicit Watchdog(tcp::socket& socket)
        : timer(socket.get_executor())
        , socket(&socket)
    {
    }

    // The operation about to start must end by `until`.
    void start(Clock::time_point until, const std::shared_ptr<Watchdog>& self)
    {
        std::lock_guard lock(mutex);
        deadline = until;
        expired = false;
        if (armed > until)
            arm(until, self);
    }

    // The operation ended; whether the watchdog cancelled it.
    bool stop()
    {
        std::lock_guard lock(mutex);
        deadline = kNever;
        return expired;
    }

    // The socket moved into the TLS stream.
    void watch(tcp::socket& moved)
    {
        std::lock_guard lock(mutex);
        socket = &moved;
    }

    // The transport is gone; a wait still pending does nothing when it ends.
    void detach()
    {
        std::lock_guard lock(mutex);
        socket = nullptr;
        ++generation;
        timer.cancel();
    }

private:
    void arm(Clock::time_point at, const std::shared_ptr<Watchdog>& self)
    {
        armed = at;
        const auto wait = ++generation;
        timer.expires_at(at);
        timer.async_wait([self, wait](const error_code&) { self->fired(wait, self); });
    }

    void fired(std::uint64_t wait, const std::shared_ptr<Watchdog>& self)
    {
        std::lock_guard lock(mutex);
        // A wait moved to an earlier time, or the transport closed.
        if (wait != generation || !socket)
            return;
        armed = kNever;
        if (deadline == kNever)
            return;
        if (Clock::now() < deadline) {
            arm(deadline, self);
            return;
        }
        expired = true;
        error_code ignored;
        socket->cancel(ignored);
    }

    std::mutex mutex;
    asio::steady_timer timer;
    tcp::socket* socket;
    Clock::time_point deadline = kNever; // of the operation in progress
    Clock::time_point armed = kNever; // when the timer fires
    std::uint64_t generation = 0;
    bool expired = false;
};

Transport::Transport(tcp::socket socket, std::string host, ConnectOptions options)
    : m_host(std::move(host))
    , m_plain(std::move(socket))
    , m_options(options)
    , m_watchdog(std::make_shared<Watchdog>(m_plain))
{
    // Only reads try the socket first without waiting; asynchronous operations work either way.
    error_code ec;
    m_plain.non_blocking(true, ec);
    m_read_ready_first = !ec;
}

Transport::~Transport() { m_watchdog->detach(); }

Awaitable<ConnectResult<std::unique_ptr<Transport>>> Transport::open_plain(
    std::string host, std::uint16_t port, ConnectOptions options)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto connected = co_await (resolve_and_connect(socket, host, port) || sleep_until_limit(options.connect_timeout));
    co_await throw_if_cancelled();
    if (connected.index() == 1)
        co_return std::unexpected(ConnectFailure {ConnectFailure::Kind::TimedOut, {}});
    if (auto& done = std::get<0>(connected); !done)
        co_return std::unexpected(std::move(done).error());
    co_return std::unique_ptr<Transport>(new Transport(std::move(socket), std::move(host), options));
}

Awaitable<ConnectResult<void>> Transport::start_tls(std::shared_ptr<TlsContext> context)
{
    auto tls_failure = [](std::string text) { return std::unexpected(ConnectFailure {ConnectFailure::Kind::Tls, std::move(text)}); };
    auto stream = std::make_unique<Stream>(std::move(m_plain), *context);
    m_watchdog->watch(stream->next_layer());
    m_context = std::move(context);
    m_tls = std::move(stream);
    error_code ec;
    asio::ip::make_address(m_host, ec);
    const bool is_address = !ec;
    // SNI carries host names only (RFC 6066 §3).
    if (!is_address && SSL_set_tlsext_host_name(m_tls->native_handle(), m_host.c_str()) != 1)
        co_return tls_failure("could not set the server name");
    m_tls->set_verify_callback(ssl::host_name_verification(m_host));

    auto handshake = co_await (m_tls->async_handshake(ssl::stream_base::client, use_tuple)
        || sleep_until_limit(m_options.read_timeout));
    co_await throw_if_cancelled();
    if (handshake.index() == 1)
        co_return tls_failure("no answer from the server within " + seconds_text(m_options.read_timeout) + " s");
    if (auto [handshake_ec] = std::get<0>(handshake); handshake_ec)
        co_return tls_failure(handshake_ec.message());
    co_return ConnectResult<void> {};
}

Awaitable<ConnectResult<std::unique_ptr<Transport>>> Transport::open_tls(
    std::string host, std::uint16_t port, std::shared_ptr<TlsContext> context, ConnectOptions options)
{
    auto opened = co_await open_plain(std::move(host), port, options);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    auto transport = std::move(*opened);
    auto secured = co_await transport->start_tls(std::move(context));
    if (!secured)
        co_return std::unexpected(std::move(secured).error());
    co_return std::move(transport);
}

Awaitable<Result<std::unique_ptr<Transport>>> Transport::connect(std::string host, std::uint16_t port, ConnectOptions options)
{
    auto opened = co_await open_plain(host, port, options);
    if (!opened) {
        if (opened.error().kind == ConnectFailure::Kind::TimedOut)
            co_return std::unexpected(AppError::network("timed out connecting to " + host));
        co_return std::unexpected(AppError::network(std::move(opened.error().text)));
    }
    auto context = make_tls_context();
    if (!context)
        co_return std::unexpected(AppError::network(std::move(context).error()));
    auto transport = std::move(*opened);
    auto secured = co_await transport->start_tls(std::move(*context));
    if (!secured)
        co_return std::unexpected(AppError::network("TLS: " + secured.error().text));
    co_return std::move(transport);
}

std::size_t Transport::unread_bytes()
{
    error_code ec;
    auto& socket = m_tls ? m_tls->next_layer() : m_plain;
    const std::size_t n = socket.available(ec);
    return ec ? 0 : n;
}

namespace {

TransportResult<std::optional<std::size_t>> read_result(std::string& out, const char* buffer, const error_code& ec, std::size_t n)
{
    if (n > 0) {
        out.append(buffer, n);
        return std::optional<std::size_t> {n};
    }
    if (stream_ended(ec))
        return std::unexpected(TransportError::lost());
    if (ec)
        return std::unexpected(TransportError::io(ec.message()));
    return std::optional<std::size_t> {0};
}

// Reads in a row that may complete without suspending; then one read goes through the executor,
// so that an abort posted to the task is seen while a large answer streams in.
constexpr unsigned kReadyReadsInARow = 32;

// A piece of a write: small enough that a slow but working link moves it well within the limit.
constexpr std::size_t kWritePiece = 64 * 1024;

} // namespace

Awaitable<TransportResult<std::optional<std::size_t>>> Transport::read_some(std::string& out, Duration limit)
{
    char buffer[16384];
    // While a large answer streams in, the socket mostly holds the next bytes already: taking them
    // at once saves the hand-offs between threads an asynchronous read costs.
    if (m_read_ready_first && m_ready_reads < kReadyReadsInARow) {
        error_code ec;
        const std::size_t n = m_tls ? m_tls->read_some(asio::buffer(buffer), ec) : m_plain.read_some(asio::buffer(buffer), ec);
        if (ec != asio::error::would_block) {
            ++m_ready_reads;
            co_return read_result(out, buffer, ec, n);
        }
    }
    m_ready_reads = 0;
    m_watchdog->start(std::chrono::steady_clock::now() + limit, m_watchdog);
    auto [ec, n] = m_tls ? co_await m_tls->async_read_some(asio::buffer(buffer), use_tuple)
                         : co_await m_plain.async_read_some(asio::buffer(buffer), use_tuple);
    const bool expired = m_watchdog->stop();
    co_await throw_if_cancelled();
    // A read that completed as the watchdog fired keeps its bytes.
    if (n == 0 && expired && ec == asio::error::operation_aborted)
        co_return std::optional<std::size_t> {};
    co_return read_result(out, buffer, ec, n);
}

Awaitable<TransportResult<void>> Transport::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto piece = asio::buffer(bytes.data(), std::min(bytes.size(), kWritePiece));
        m_watchdog->start(std::chrono::steady_clock::now() + m_options.read_timeout, m_watchdog);
        auto [ec, n] = m_tls ? co_await asio::async_write(*m_tls, piece, use_tuple)
                             : co_await asio::async_write(m_plain, piece, use_tuple);
        const bool expired = m_watchdog->stop();
        co_await throw_if_cancelled();
        if (ec && expired && ec == asio::error::operation_aborted)
            co_return std::unexpected(TransportError::io(
                "timed out after " + seconds_text(m_options.read_timeout) + " s writing to the server"));
        if (stream_ended(ec))
            co_return std::unexpected(TransportError::lost());
        if (ec)
            co_return std::unexpected(TransportError::io(ec.message()));
        bytes.remove_prefix(n);
    }
    co_return TransportResult<void> {};
}

} // namespace qm::net
