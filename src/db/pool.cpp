#include "db/pool.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <sqlite3.h>

namespace qm::db {
namespace detail {

struct PoolState {
    std::filesystem::path path;
    Pool::Options options;
    std::mutex mutex;
    std::condition_variable available;
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t open = 0;
};

} // namespace detail

namespace {

Result<std::string> pragma_value(Connection& connection, std::string_view sql)
{
    QM_TRY(auto statement, connection.prepare(sql));
    QM_TRY(bool row, statement.step());
    if (!row)
        return std::string();
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), 0));
    return std::string(text ? text : "");
}

// The settings every connection applies before its first statement: WAL, then foreign keys. The
// others keep writes cheap on a disposable file: no fsync per commit, and freed pages are not
// overwritten (Debian's SQLite zeroes them by default, so clearing an account would rewrite
// every page its message bodies used).
Result<std::unique_ptr<Connection>> connect(const detail::PoolState& state)
{
    QM_TRY(auto connection, Connection::open(state.path, state.options.connection));
    // Only takes effect in a new, empty file. The pointer map it keeps lets a delete free a big
    // value's overflow chain without reading every page of it.
    QM_TRY_VOID(connection->exec("PRAGMA auto_vacuum = INCREMENTAL"));
    QM_TRY(auto mode, pragma_value(*connection, "PRAGMA journal_mode = WAL"));
    if (mode != "wal")
        return std::unexpected(cache_error("journal mode WAL refused (got \"" + mode + "\")"));
    QM_TRY_VOID(connection->exec("PRAGMA foreign_keys = ON"));
    QM_TRY(auto foreign_keys, pragma_value(*connection, "PRAGMA foreign_keys"));
    if (foreign_keys != "1")
        return std::unexpected(cache_error("foreign keys cannot be enforced"));
    // Rows removed by INSERT OR REPLACE then fire delete triggers too, which keep counts exact.
    QM_TRY_VOID(connection->exec(
        "PRAGMA synchronous = NORMAL; PRAGMA secure_delete = FAST; PRAGMA recursive_triggers = ON"));
    return connection;
}

} // namespace

Result<Pool> Pool::open(const std::filesystem::path& path, Options options)
{
    auto state = std::make_shared<detail::PoolState>();
    state->path = path;
    state->options = options;
    QM_TRY(auto first, connect(*state));
    state->idle.push_back(std::move(first));
    state->open = 1;
    return Pool(std::move(state));
}

Result<Pool::Lease> Pool::acquire() const
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    auto ready = [&] { return !state.idle.empty() || state.open < state.options.max_connections; };
    if (!state.available.wait_for(lock, state.options.acquire_timeout, ready))
        return std::unexpected(cache_error("timed out waiting for a free connection"));
    if (!state.idle.empty()) {
        auto connection = std::move(state.idle.back());
        state.idle.pop_back();
        return Lease(m_state, std::move(connection));
    }
    ++state.open;
    lock.unlock();
    auto connection = connect(state);
    if (!connection) {
        lock.lock();
        --state.open;
        state.available.notify_one();
        return std::unexpected(std::move(connection).error());
    }
    return Lease(m_state, std::move(*connection));
}

Pool::Lease::~Lease()
{
    if (!m_connection || !m_state)
        return;
    // A connection left inside a transaction (a failed ROLLBACK) must not serve the next user.
    bool usable = sqlite3_get_autocommit(m_connection->handle()) != 0;
    std::lock_guard lock(m_state->mutex);
    if (usable) {
        m_state->idle.push_back(std::move(m_connection));
    } else {
        m_connection.reset();
        --m_state->open;
    }
    m_state->available.notify_one();
}

const std::filesystem::path& Pool::path() const { return m_state->path; }

} // namespace qm::db
