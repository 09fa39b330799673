#include "db/pool.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "core/freed_memory.hpp"

namespace qm::db {
namespace detail {

using Clock = std::chrono::steady_clock;

struct IdleConnection {
    std::unique_ptr<Connection> connection;
    Clock::time_point opened;
    Clock::time_point returned;
};

// Between bursts of work the idle connections let go of their page caches: what they held is
// read again from the system's file cache, and a burst (a sync, a fill) leaves each one full.
struct PoolState : MemoryReleaser {
    void release_memory() override;

    std::filesystem::path path;
    Pool::Options options;
    std::mutex mutex;
    std::condition_variable available;
    std::vector<IdleConnection> idle; // most recently returned last
    std::size_t open = 0;
};

void PoolState::release_memory()
{
    std::lock_guard lock(mutex);
    for (auto& connection : idle)
        sqlite3_db_release_memory(connection.connection->handle());
}

} // namespace detail

namespace {

constexpr std::int64_t k_mapped_bytes = 0;

Result<std::string> pragma_value(Connection& connection, std::string_view sql)
{
    QM_TRY(auto statement, connection.prepare(sql));
    QM_TRY(bool row, statement.step());
    if (!row)
        return std::string();
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), 0));
    return std::string(text ? text : "");
}

// How much of the file each connection reads through a read-only mapping: none. Every page read
// through a mapping stays in the program's memory for as long as the connection lives (one scan
// of the file held all of it), while reading with pread into the connection's own bounded page
// cache measured no slower, hot queries and 5 MB bodies alike. QM_CACHE_MMAP_BYTES sets a mapping
// of that size, to measure what it would gain.
std::int64_t mapped_bytes()
{
    static const std::int64_t bytes = [] {
        std::int64_t value = k_mapped_bytes;
        if (const char* text = std::getenv("QM_CACHE_MMAP_BYTES"); text && *text) {
            std::int64_t parsed = 0;
            auto [end, error] = std::from_chars(text, text + std::char_traits<char>::length(text), parsed);
            if (error == std::errc() && *end == '\0' && parsed >= 0)
                value = parsed;
        }
        return value;
    }();
    return bytes;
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
    QM_TRY_VOID(connection->exec("PRAGMA mmap_size = " + std::to_string(mapped_bytes())));
    return connection;
}

bool expired(const detail::IdleConnection& idle, const Pool::Options& options, detail::Clock::time_point now)
{
    return now - idle.opened >= options.max_lifetime;
}

// Takes the connections that have waited past the idle timeout, oldest first, keeping one, and
// those past their lifetime. The caller closes them outside the lock.
std::vector<std::unique_ptr<Connection>> take_stale(detail::PoolState& state, detail::Clock::time_point now)
{
    std::vector<std::unique_ptr<Connection>> stale;
    std::erase_if(state.idle, [&](detail::IdleConnection& idle) {
        bool unused = now - idle.returned >= state.options.idle_timeout && state.open - stale.size() > 1;
        if (!unused && !expired(idle, state.options, now))
            return false;
        stale.push_back(std::move(idle.connection));
        return true;
    });
    state.open -= stale.size();
    return stale;
}

// A connection about to be handed out must still answer.
bool answers(Connection& connection)
{
    auto statement = connection.prepare("SELECT 1");
    return statement && statement->step().value_or(false);
}

} // namespace

Result<Pool> Pool::open(const std::filesystem::path& path, Options options)
{
    auto state = std::make_shared<detail::PoolState>();
    state->path = path;
    state->options = options;
    QM_TRY(auto first, connect(*state));
    auto now = detail::Clock::now();
    state->idle.push_back({std::move(first), now, now});
    state->open = 1;
    add_memory_releaser(state);
    return Pool(std::move(state));
}

Result<Pool::Lease> Pool::acquire() const
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    auto ready = [&] { return !state.idle.empty() || state.open < state.options.max_connections; };
    while (true) {
        if (!state.available.wait_for(lock, state.options.acquire_timeout, ready))
            return std::unexpected(cache_error("timed out waiting for a free connection"));
        auto stale = take_stale(state, detail::Clock::now());
        if (state.idle.empty())
            break;
        auto idle = std::move(state.idle.back());
        state.idle.pop_back();
        lock.unlock();
        stale.clear();
        if (answers(*idle.connection))
            return Lease(m_state, std::move(idle.connection), idle.opened);
        idle.connection.reset();
        lock.lock();
        --state.open;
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
    return Lease(m_state, std::move(*connection), detail::Clock::now());
}

Pool::Lease::~Lease()
{
    if (!m_connection || !m_state)
        return;
    auto now = detail::Clock::now();
    // A connection left inside a transaction (a failed ROLLBACK) must not serve the next user.
    bool usable = sqlite3_get_autocommit(m_connection->handle()) != 0;
    std::vector<std::unique_ptr<Connection>> stale;
    {
        std::lock_guard lock(m_state->mutex);
        if (usable) {
            m_state->idle.push_back({std::move(m_connection), m_opened, now});
        } else {
            stale.push_back(std::move(m_connection));
            --m_state->open;
        }
        auto more = take_stale(*m_state, now);
        std::move(more.begin(), more.end(), std::back_inserter(stale));
        m_state->available.notify_all();
    }
}

const std::filesystem::path& Pool::path() const { return m_state->path; }

std::size_t Pool::open_connections() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->open;
}

} // namespace qm::db
