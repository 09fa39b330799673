#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/async/blocking.hpp"
#include "core/async/runtime.hpp"
#include "db/sqlite.hpp"

namespace qm::db {

namespace detail {
struct PoolState;
}

// The cache's connection pool: at most `max_connections` connections to one database file, each
// set up with WAL and foreign keys before first use. A shared handle: copies use the same pool;
// the connections close when the last copy and the last lease are gone.
class Pool {
public:
    struct Options {
        std::size_t max_connections = 4;
        std::chrono::milliseconds acquire_timeout {30'000};
        // A connection unused this long is closed (one is always kept); one older than
        // `max_lifetime` is replaced before it is handed out again.
        std::chrono::milliseconds idle_timeout {10 * 60'000};
        std::chrono::milliseconds max_lifetime {30 * 60'000};
        Connection::Options connection;
    };

    // A borrowed connection; goes back to the pool when destroyed.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& operator*() const { return *m_connection; }
        Connection* operator->() const { return m_connection.get(); }

    private:
        friend class Pool;
        Lease(std::shared_ptr<detail::PoolState> state, std::unique_ptr<Connection> connection,
            std::chrono::steady_clock::time_point opened)
            : m_state(std::move(state))
            , m_connection(std::move(connection))
            , m_opened(opened)
        {
        }
        std::shared_ptr<detail::PoolState> m_state;
        std::unique_ptr<Connection> m_connection;
        std::chrono::steady_clock::time_point m_opened;
    };

    // Opens one connection at once (so a file that cannot be created or opened fails here) and
    // keeps it in the pool.
    static Result<Pool> open(const std::filesystem::path& path, Options options);
    static Result<Pool> open(const std::filesystem::path& path) { return open(path, Options {}); }

    // Waits (blocking the thread) for a free connection, opening one while fewer than the maximum
    // exist.
    Result<Lease> acquire() const;

    // Runs `fn(Connection&)` → Result<T> on the blocking pool with a borrowed connection.
    template <class F>
    auto run(F fn) const -> async::Awaitable<std::invoke_result_t<F&, Connection&>>
    {
        // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
        auto job = [pool = *this, fn = std::move(fn)]() mutable { return pool.run_here(fn); };
        co_return co_await async::run_blocking(std::move(job));
    }

    // The same on the calling thread.
    template <class F>
    auto run_here(F&& fn) const -> std::invoke_result_t<F&, Connection&>
    {
        auto lease = acquire();
        if (!lease)
            return std::unexpected(std::move(lease).error());
        return fn(**lease);
    }

    const std::filesystem::path& path() const;
    // Connections open now, leased or idle.
    std::size_t open_connections() const;

private:
    explicit Pool(std::shared_ptr<detail::PoolState> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<detail::PoolState> m_state;
};

} // namespace qm::db
