#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::test {

// A TCP relay on 127.0.0.1 at a port chosen by the system, in front of a server on 127.0.0.1, that
// misbehaves on request. Bytes pass through unread, so TLS is relayed end to end. Faults can be set
// from any thread, also from inside a client's trace callback, which makes them land at a chosen
// command.
class FaultProxy {
public:
    enum class Direction { ToClient, ToServer };

    explicit FaultProxy(std::uint16_t upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::uint16_t port() const { return m_port; }

    // Once: `bytes` more bytes go in `direction` (on whichever connection carries them), then that
    // connection is closed on both sides in the middle of whatever it was carrying.
    void drop_after(Direction direction, std::size_t bytes);
    // The connections open now stop relaying in both directions and hold what they read;
    // connections opened later are not affected.
    void stall();
    void resume();
    // From now on every connection relays at most `bytes` per `interval` in each direction.
    void slow(std::size_t bytes, std::chrono::milliseconds interval);
    void full_speed();

    std::size_t connections_accepted() const;
    // Whether the one-shot drop has happened since it was set.
    bool dropped() const;

private:
    struct Connection;
    void accept_loop();
    void pump(Connection& connection, Direction direction);
    static void cut(Connection& connection);

    std::uint16_t m_upstream_port;
    std::uint16_t m_port = 0;
    int m_listener = -1;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::size_t m_accepted = 0;
    struct Drop {
        Direction direction;
        std::size_t remaining;
    };
    std::optional<Drop> m_drop;
    bool m_dropped = false;
    std::size_t m_slow_bytes = 0; // 0: full speed
    std::chrono::milliseconds m_slow_interval {0};
    std::list<std::unique_ptr<Connection>> m_connections;
    std::thread m_acceptor;
};

} // namespace qm::test
