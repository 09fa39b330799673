/*
 * Accepts clients on a loopback port, opens an upstream connection for each and copies bytes with
 * two threads per pair, one for each direction. The fault calls change state under `m_mutex`; the
 * pumps look at it around each read and act on it. The sockets of a relayed pair are ended with
 * shutdown while threads may still use them, and closed in the destructor after the joins, so a
 * descriptor number cannot be reused under a running pump.
 */
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace qm::test {

// Held through a unique_ptr, so the reference that the pumps keep stays valid as the list grows.
// `stalled` is guarded by the proxy's `m_mutex`.
struct FaultProxy::Connection {
    int client = -1;
    int server = -1;
    bool stalled = false;
    std::thread to_client;
    std::thread to_server;
};

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One send may take just a part, hence the loop. MSG_NOSIGNAL turns a gone peer into an error
// return instead of SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

FaultProxy::FaultProxy(std::uint16_t upstream_port)
    : m_upstream_port(upstream_port)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose; getsockname below reads the choice back.
    auto address = loopback(0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
    socklen_t size = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // shutdown(2) wakes a blocked accept or recv on Linux.
    ::shutdown(m_listener, SHUT_RDWR);
    // Once the acceptor is joined the list can no longer grow, so it is walked without the lock.
    // Holding it during the joins would block pumps that still need it.
    m_acceptor.join();
    for (auto& connection : m_connections)
        cut(*connection);
    for (auto& connection : m_connections) {
        connection->to_client.join();
        connection->to_server.join();
        ::close(connection->client);
        ::close(connection->server);
    }
    ::close(m_listener);
}

void FaultProxy::drop_after(Direction direction, std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    // A new drop replaces one that is still pending.
    m_drop = Drop {direction, bytes};
    m_dropped = false;
}

void FaultProxy::stall()
{
    std::lock_guard lock(m_mutex);
    for (auto& connection : m_connections)
        connection->stalled = true;
}

void FaultProxy::resume()
{
    {
        std::lock_guard lock(m_mutex);
        for (auto& connection : m_connections)
            connection->stalled = false;
    }
    m_changed.notify_all();
}

void FaultProxy::slow(std::size_t bytes, std::chrono::milliseconds interval)
{
    std::lock_guard lock(m_mutex);
    m_slow_bytes = bytes;
    m_slow_interval = interval;
}

void FaultProxy::full_speed() { slow(0, std::chrono::milliseconds(0)); }

std::size_t FaultProxy::connections_accepted() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

bool FaultProxy::dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void FaultProxy::accept_loop()
{
    for (;;) {
        // Fails once the destructor shuts the listener down, which ends the loop.
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback(m_upstream_port);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        // New pumps take this mutex first, so they wait until the connection is fully set up.
        std::lock_guard lock(m_mutex);
        ++m_accepted;
        auto& connection = *m_connections.emplace_back(std::make_unique<Connection>());
        connection.client = client;
        connection.server = server;
        connection.to_client = std::thread([this, &connection] { pump(connection, Direction::ToClient); });
        connection.to_server = std::thread([this, &connection] { pump(connection, Direction::ToServer); });
    }
}

void FaultProxy::cut(Connection& connection)
{
    ::shutdown(connection.client, SHUT_RDWR);
    ::shutdown(connection.server, SHUT_RDWR);
}

void FaultProxy::pump(Connection& connection, Direction direction)
{
    const int from = direction == Direction::ToClient ? connection.server : connection.client;
    const int to = direction == Direction::ToClient ? connection.client : connection.server;
    std::vector<char> buffer(65536);
    for (;;) {
        std::size_t chunk = buffer.size();
        {
            std::lock_guard lock(m_mutex);
            if (m_slow_bytes > 0 && m_slow_bytes < chunk)
                chunk = m_slow_bytes;
        }
        ssize_t n = ::recv(from, buffer.data(), chunk, 0);
        if (n <= 0) {
            // The end of one direction passes on as it came; the other keeps going.
            ::shutdown(to, SHUT_WR);
            return;
        }
        auto allowed = static_cast<std::size_t>(n);
        bool drop_now = false;
        std::chrono::milliseconds pause {0};
        {
            std::unique_lock lock(m_mutex);
            // What was read while stalled is held until the stall ends.
            m_changed.wait(lock, [&] { return m_stopping || !connection.stalled; });
            if (m_stopping)
                return;
            if (m_drop && m_drop->direction == direction) {
                // With 10 bytes left, a chunk of 6 passes and leaves 4; the next chunk of 6 is
                // trimmed to 4 and the connection ends. A chunk that fits exactly also triggers
                // the drop, and with 0 bytes left the next data to arrive is discarded.
                if (allowed >= m_drop->remaining) {
                    allowed = m_drop->remaining;
                    drop_now = true;
                    m_drop.reset();
                    m_dropped = true;
                } else {
                    m_drop->remaining -= allowed;
                }
            }
            if (m_slow_bytes > 0)
                pause = m_slow_interval;
        }
        // Sent without the lock, so a slow receiver does not hold up other connections or the
        // fault calls.
        if (!send_all(to, buffer.data(), allowed) || drop_now) {
            cut(connection);
            return;
        }
        if (pause.count() > 0) {
            std::unique_lock lock(m_mutex);
            // The pause ends early just for a stop, so the destructor need not sit it out; the
            // notification from resume() does not shorten it.
            if (m_changed.wait_for(lock, pause, [&] { return m_stopping; }))
                return;
        }
    }
}

} // namespace qm::test
