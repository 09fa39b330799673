#include "sync/prefetch.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

// Parses and stores each pair in order on one borrowed connection, in one transaction: one commit
// instead of ten keeps the search index's work per batch down. When a row fails, the rows before
// it are still committed, so what was stored before a failure stays stored.
Result<void> store_batch(db::Pool& pool, const std::string& account, const std::string& folder, const Pairs& pairs)
{
    std::vector<StoredBody> bodies;
    bodies.reserve(pairs.size());
    // Parsed before a connection is borrowed, so the parsing holds none.
    for (const auto& [uid, raw] : pairs)
        bodies.push_back(describe_raw_message(raw));
    return pool.run_here([&](db::Connection& c) -> Result<void> {
        QM_TRY(auto transaction, db::Transaction::begin(c));
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (auto stored = store_raw_message(c, account, folder, pairs[i].first, pairs[i].second, bodies[i]); !stored) {
                (void)transaction.commit();
                return stored;
            }
        }
        return transaction.commit();
    });
}

async::Awaitable<Result<void>> store_pairs(db::Pool pool, std::string account, std::string folder, const Pairs& pairs)
{
    if (pairs.empty())
        co_return Result<void> {};
    auto job = [&] { return store_batch(pool, account, folder, pairs); };
    co_return co_await async::run_blocking(std::move(job));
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

Result<std::vector<std::uint32_t>> uids_without_body(
    db::Connection& connection, const std::string& account, const std::string& folder, std::uint32_t limit)
{
    QM_TRY(auto select, connection.prepare("SELECT uid FROM message WHERE account = ? AND mailbox = ? AND raw IS NULL "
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

    std::vector<std::vector<std::uint32_t>> chunks;
    for (std::size_t start = 0; start < uids.size(); start += kPrefetchBatch) {
        const auto end = std::min(uids.size(), start + kPrefetchBatch);
        chunks.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(start), uids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (chunks.empty())
        co_return Result<void> {};

    // Each batch is stored while the next one is on the wire; the server's answer and the cache's
    // writes overlap instead of taking turns. A failed store still ends the call before the batch
    // already fetched is stored.
    QM_CO_TRY(auto fetched, co_await imap::fetch_body(session, chunks.front()));
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const Pairs current = std::move(fetched);
        auto fetch = imap::fetch_body(session, chunks[i]);
        auto store = store_pairs(pool, account, folder, current);
        auto [next, stored] = co_await (std::move(fetch) && std::move(store));
        QM_CO_TRY_VOID(std::move(stored));
        QM_CO_TRY(fetched, std::move(next));
    }
    co_return co_await store_pairs(pool, account, folder, fetched);
}

} // namespace qm::sync
