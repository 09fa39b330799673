#include "sync/prefetch.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sqlite3.h>

#include "core/async/blocking.hpp"
#include "imap/commands.hpp"
#include "message/body_lists.hpp"
#include "message/message_id.hpp"

namespace qm::sync {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;

std::vector<FetchedBody> describe_fetched(Pairs pairs)
{
    std::vector<FetchedBody> bodies;
    bodies.reserve(pairs.size());
    for (auto& [uid, raw] : pairs) {
        StoredBody body = describe_raw_message(raw);
        bodies.push_back({uid, std::move(raw), std::move(body)});
    }
    return bodies;
}

// Chunks parsed at once beside the fetching: parsing a chunk takes about as long as fetching one,
// and beside the store's writes two often still held up the fetches.
constexpr std::size_t kParseAhead = 4;

// The fetched bodies between the fetching coroutine and the thread that stores them: parsed on
// workers, several chunks at once, and handed to the store in the order they were fetched.
class StoreQueue {
public:
    // Fetching side: the chunk is parsed on a worker. Returns at once.
    static void parse(const std::shared_ptr<StoreQueue>& queue, Pairs pairs)
    {
        std::size_t chunk = 0;
        {
            std::lock_guard lock(queue->m_mutex);
            chunk = queue->m_posted++;
            ++queue->m_parsing;
            for (const auto& pair : pairs)
                queue->m_bytes += pair.second.size();
        }
        async::post_blocking([queue, chunk, pairs = std::move(pairs)]() mutable {
            std::vector<FetchedBody> bodies;
            try {
                bodies = describe_fetched(std::move(pairs));
            } catch (...) {
                async::fail_fast(std::current_exception(), "parsing fetched bodies");
            }
            queue->parsed(chunk, std::move(bodies));
        });
    }
    // Whether the next fetch is to wait: too many bytes not stored yet, or every parse slot taken.
    bool full() const
    {
        std::lock_guard lock(m_mutex);
        return busy();
    }
    void wait_for_room()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !busy(); });
    }
    bool failed() const
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }
    // No more bodies come; those fetched are still parsed and stored.
    void finish() { end(false); }
    // No more bodies come, and those not stored yet are dropped (the fetching was aborted).
    void abandon() { end(true); }

    // Storing side: the next group, waiting for one; empty once everything is stored.
    std::vector<FetchedBody> take()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_queued.empty() || m_dropped || (m_ended && m_parsing == 0); });
        std::vector<FetchedBody> group;
        std::size_t bytes = 0;
        while (!m_queued.empty() && group.size() < kStoreGroupMessages
            && (group.empty() || bytes + m_queued.front().raw.size() <= kStoreGroupBytes)) {
            bytes += m_queued.front().raw.size();
            group.push_back(std::move(m_queued.front()));
            m_queued.pop_front();
        }
        m_bytes -= bytes;
        m_changed.notify_all();
        return group;
    }
    void fail()
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
        m_changed.notify_all();
    }

private:
    bool busy() const { return (m_bytes > kStoreQueueBytes || m_parsing >= kParseAhead) && !m_failed && !m_dropped; }

    // A chunk parsed; the chunks after it may be done before it.
    void parsed(std::size_t chunk, std::vector<FetchedBody> bodies)
    {
        std::lock_guard lock(m_mutex);
        --m_parsing;
        if (!m_dropped) {
            m_done.emplace(chunk, std::move(bodies));
            for (auto next = m_done.begin(); next != m_done.end() && next->first == m_delivered; next = m_done.erase(next)) {
                for (auto& body : next->second)
                    m_queued.push_back(std::move(body));
                ++m_delivered;
            }
        }
        m_changed.notify_all();
    }

    void end(bool drop)
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        if (drop) {
            m_dropped = true;
            m_queued.clear();
            m_done.clear();
            m_bytes = 0;
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<FetchedBody> m_queued; // parsed, in the order fetched
    std::map<std::size_t, std::vector<FetchedBody>> m_done; // parsed before a chunk fetched earlier
    std::size_t m_posted = 0; // chunks given to parse
    std::size_t m_delivered = 0; // chunks moved to m_queued
    std::size_t m_parsing = 0;
    std::size_t m_bytes = 0; // raw bytes given to parse and not stored yet
    bool m_ended = false;
    bool m_dropped = false;
    bool m_failed = false;
};

// While it lives, the connection's commits do not checkpoint the WAL (SQLite would copy the pages
// inside COMMIT, with its fsyncs); it records how many frames the WAL holds after each commit, so
// that the checkpoint can run beside the next writes instead.
class WalWatch {
public:
    WalWatch(sqlite3* db, int autocheckpoint_pages)
        : m_db(db)
        , m_pages(autocheckpoint_pages)
    {
        if (m_pages > 0)
            sqlite3_wal_hook(m_db, &WalWatch::record, this);
    }
    WalWatch(const WalWatch&) = delete;
    WalWatch& operator=(const WalWatch&) = delete;
    ~WalWatch()
    {
        if (m_pages > 0)
            sqlite3_wal_autocheckpoint(m_db, m_pages);
    }
    // Whether the WAL has grown to the size at which the connection would have checkpointed.
    bool due() const { return m_pages > 0 && m_frames >= m_pages; }

private:
    static int record(void* self, sqlite3*, const char*, int frames)
    {
        static_cast<WalWatch*>(self)->m_frames = frames;
        return SQLITE_OK;
    }
    sqlite3* m_db;
    int m_pages;
    int m_frames = 0;
};

Result<int> autocheckpoint_pages(db::Connection& connection)
{
    QM_TRY(auto pragma, connection.prepare("PRAGMA wal_autocheckpoint"));
    QM_TRY(auto pages, pragma.query_one<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); }));
    return static_cast<int>(std::clamp<std::int64_t>(pages.value_or(0), 0, 1 << 30));
}

// PASSIVE checkpoints on a connection of their own, one at a time, beside the writes.
class Checkpointer {
public:
    explicit Checkpointer(db::Pool pool)
        : m_pool(std::move(pool))
        , m_state(std::make_shared<State>())
    {
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    ~Checkpointer() { wait(); }

    // Starts one unless one still runs.
    void start()
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->running)
                return;
            m_state->running = true;
        }
        async::post_blocking([pool = m_pool, state = m_state] {
            // A checkpoint that cannot run now is left to the next one, or to a later commit.
            (void)pool.run_here([](db::Connection& c) { return c.exec("PRAGMA wal_checkpoint(PASSIVE)"); });
            std::lock_guard lock(state->mutex);
            state->running = false;
            state->ended.notify_all();
        });
    }
    void wait()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->ended.wait(lock, [&] { return !m_state->running; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool running = false;
    };
    db::Pool m_pool;
    std::shared_ptr<State> m_state;
};

// The storing thread: takes what has been parsed, group by group, until the fetching ends or a
// row fails.
Result<void> store_queued_here(db::Pool& pool, const std::string& account, const std::string& folder, StoreQueue& queue)
{
    Checkpointer checkpointer(pool);
    for (auto group = queue.take(); !group.empty(); group = queue.take()) {
        bool checkpoint = false;
        auto stored = pool.run_here([&](db::Connection& c) -> Result<void> {
            QM_TRY(auto pages, autocheckpoint_pages(c));
            WalWatch wal(c.handle(), pages);
            auto done = store_bodies(c, account, folder, group);
            checkpoint = wal.due();
            return done;
        });
        if (!stored) {
            queue.fail();
            return stored;
        }
        if (checkpoint)
            checkpointer.start();
    }
    return {};
}

async::Awaitable<Result<void>> store_queued(db::Pool pool, std::string account, std::string folder, std::shared_ptr<StoreQueue> queue)
{
    auto job = [&] { return store_queued_here(pool, account, folder, *queue); };
    co_return co_await async::run_blocking(std::move(job));
}

// Ends the queue when the fetching coroutine ends: normally with finish(), by unwinding (an abort)
// with abandon().
struct QueueEnd {
    std::shared_ptr<StoreQueue> queue;
    bool finished = false;
    ~QueueEnd()
    {
        if (!finished)
            queue->abandon();
    }
    void finish()
    {
        finished = true;
        queue->finish();
    }
};

// Fetches the chunks in order, one command after the other, while workers parse the chunks
// already fetched; stops fetching once a store has failed. A failed fetch ends the fetching; the
// bodies fetched before it are still stored.
async::Awaitable<Result<void>> fetch_and_parse(
    imap::Session& session, std::vector<std::vector<std::uint32_t>> chunks, std::shared_ptr<StoreQueue> queue)
{
    QueueEnd end {queue};
    for (const auto& chunk : chunks) {
        if (queue->full()) {
            auto room = [queue] { queue->wait_for_room(); };
            co_await async::run_blocking(std::move(room));
        }
        if (queue->failed())
            break;
        auto fetched = co_await imap::fetch_body(session, chunk);
        if (!fetched) {
            end.finish();
            co_return std::unexpected(std::move(fetched).error());
        }
        StoreQueue::parse(queue, std::move(*fetched));
    }
    end.finish();
    co_return Result<void> {};
}

// Rows written by one UPDATE of store_bodies. Inside a transaction every statement that fires
// the search index's triggers opens a savepoint, at which the index writes its pending terms out
// as a new segment: one statement per row would write (and later merge) one segment per message.
constexpr std::size_t kRowsPerUpdate = 128;

// UPDATE ... FROM a VALUES list of `rows` tuples (uid, raw, search_body, message_id). Lists are
// padded to a power of two with NULL tuples, which match no row, so that few statement texts
// exist in the connection's cache.
std::string update_rows_sql(std::size_t rows)
{
    std::string sql = "UPDATE message SET raw = v.column2, search_body = v.column3, "
                      "message_id = COALESCE(message.message_id, v.column4) FROM (VALUES ";
    for (std::size_t i = 0; i < rows; ++i)
        sql += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
    return sql + ") AS v WHERE message.account = ? AND message.mailbox = ? AND message.uid = v.column1";
}

Result<void> update_rows(db::Connection& connection, const std::string& account, const std::string& folder,
    std::span<const FetchedBody> bodies)
{
    const std::size_t rows = std::bit_ceil(bodies.size());
    QM_TRY(auto update, connection.prepare(update_rows_sql(rows)));
    int index = 0;
    for (const auto& b : bodies) {
        QM_TRY_VOID(update.bind(++index, b.uid));
        QM_TRY_VOID(update.bind(++index, bytes_of(b.raw)));
        QM_TRY_VOID(update.bind(++index, b.body.search_body));
        QM_TRY_VOID(update.bind(++index, b.body.message_id.value_or(std::string())));
    }
    index = static_cast<int>(rows * 4);
    QM_TRY_VOID(update.bind(++index, account));
    QM_TRY_VOID(update.bind(++index, folder));
    QM_TRY_VOID(update.execute());
    return {};
}

} // namespace

StoredBody describe_raw_message(std::string_view raw)
{
    return {message::body_search_text(raw), message::message_id_from_raw(bytes_of(raw))};
}

Result<void> store_raw_message(db::Connection& connection, const std::string& account, const std::string& folder,
    std::uint32_t uid, std::string_view raw, const StoredBody& body)
{
    QM_TRY(auto update, connection.prepare("UPDATE message SET raw = ?, search_body = ?, message_id = COALESCE(message_id, ?) "
                                           "WHERE account = ? AND mailbox = ? AND uid = ?"));
    QM_TRY_VOID(update.execute(bytes_of(raw), body.search_body, body.message_id.value_or(std::string()), account, folder, uid));
    return {};
}

Result<void> store_bodies(
    db::Connection& connection, const std::string& account, const std::string& folder, std::span<const FetchedBody> bodies)
{
    QM_TRY(auto transaction, db::Transaction::begin(connection));
    for (std::size_t start = 0; start < bodies.size(); start += kRowsPerUpdate) {
        const auto slice = bodies.subspan(start, std::min(kRowsPerUpdate, bodies.size() - start));
        auto updated = update_rows(connection, account, folder, slice);
        if (updated)
            continue;
        // An error that ended the transaction leaves nothing to keep.
        if (sqlite3_get_autocommit(connection.handle()))
            return updated;
        // The failed statement changed nothing: store row by row up to the one that fails.
        for (const auto& b : slice) {
            if (auto stored = store_raw_message(connection, account, folder, b.uid, b.raw, b.body); !stored) {
                (void)transaction.commit();
                return stored;
            }
        }
    }
    return transaction.commit();
}

Result<std::vector<std::uint32_t>> uids_without_body(
    db::Connection& connection, const std::string& account, const std::string& folder, std::uint32_t limit)
{
    // Named: the planner takes any index on (account, mailbox, uid) as just as good, and through
    // another one it tests `raw IS NULL` on every row by loading the body, every stored body of
    // the folder read on each call.
    QM_TRY(auto select, connection.prepare("SELECT uid FROM message INDEXED BY message_body_missing "
                                           "WHERE account = ? AND mailbox = ? AND raw IS NULL "
                                           "AND size <= ? ORDER BY uid DESC LIMIT ?"));
    return select.query<std::uint32_t>(
        [](const db::Row& row) { return row.get<std::uint32_t>(0); }, account, folder, kPrefetchMaxSize, limit);
}

async::Awaitable<Result<void>> store_raw_message(
    db::Pool pool, std::string account, std::string folder, std::uint32_t uid, std::string raw)
{
    auto job = [&] {
        const StoredBody body = describe_raw_message(raw);
        return pool.run_here([&](db::Connection& c) { return store_raw_message(c, account, folder, uid, raw, body); });
    };
    co_return co_await async::run_blocking(std::move(job));
}

async::Awaitable<Result<void>> prefetch_bodies(
    imap::Session& session, db::Pool pool, std::string account, std::string folder, std::uint32_t limit)
{
    auto select = [&](db::Connection& c) { return uids_without_body(c, account, folder, limit); };
    QM_CO_TRY(auto uids, co_await pool.run(std::move(select)));
    if (uids.empty())
        co_return Result<void> {};

    std::vector<std::vector<std::uint32_t>> chunks;
    for (std::size_t start = 0; start < uids.size(); start += kPrefetchBatch) {
        const auto end = std::min(uids.size(), start + kPrefetchBatch);
        chunks.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(start), uids.begin() + static_cast<std::ptrdiff_t>(end));
    }

    // Fetching, parsing and storing overlap: the bodies that arrive while a write runs are stored
    // together by the next one. Bodies stored before a failure stay stored; a failed store comes
    // first in the order of the work, so its error is the call's.
    auto queue = std::make_shared<StoreQueue>();
    auto fetches = fetch_and_parse(session, std::move(chunks), queue);
    auto stores = store_queued(pool, account, folder, queue);
    auto [fetched, stored] = co_await (std::move(fetches) && std::move(stores));
    QM_CO_TRY_VOID(std::move(stored));
    co_return std::move(fetched);
}

} // namespace qm::sync
