/*
 * Does the work that migrations put off, in small committed steps. Two tables hold what is left:
 * deferred_schema_work has whole SQL statements, index_fill the rowid range a full-text index
 * still lacks. Each step function takes the first entry, does its work and updates the table in
 * the same transaction, returning false once nothing is left. The loops over them come in a plain
 * form and in a background coroutine, which runs the schema statements before the fill.
 */
#include "db/index_fill.hpp"

#include <array>
#include <chrono>
#include <iostream>

#include "core/async/blocking.hpp"

namespace qm::db {
namespace {

// The migrations consult this table too, through fillable_index, when they turn a rebuild into a
// request. An entry must stay while a cache may still hold a row with its name, or
// fill_index_batch fails on that row.
constexpr std::array k_fillable = {
    FillableIndex {"message_search", "message", "search_head, search_body"},
};

// A writer that waits for the lock gets it in this pause: SQLite's busy handler sleeps between
// its tries, and the next batch would otherwise often take the lock first again.
constexpr auto k_pause = std::chrono::milliseconds(15);

} // namespace

// The pointer leads into the constant table above and stays valid for the life of the program.
const FillableIndex* fillable_index(std::string_view name)
{
    for (const auto& index : k_fillable) {
        if (index.name == name)
            return &index;
    }
    return nullptr;
}

Result<std::optional<FillRange>> search_index_fill(Connection& connection)
{
    QM_TRY(auto statement, connection.prepare("SELECT done_rowid, end_rowid FROM index_fill WHERE name = 'message_search'"));
    return statement.query_one<FillRange>([](const Row& row) -> Result<FillRange> {
        QM_TRY(auto done, row.get<std::int64_t>(0));
        QM_TRY(auto end, row.get<std::int64_t>(1));
        return FillRange {done, end};
    });
}

Result<bool> run_deferred_schema_step(Connection& connection)
{
    QM_TRY(auto transaction, Transaction::begin(connection));
    struct Step {
        std::int64_t id;
        std::string statement;
    };
    // Declared outside the block so that the select is finished before the statement runs: SQLite
    // refuses to drop a table while a read on the same connection is still open.
    std::optional<Step> step;
    {
        QM_TRY(auto statement, connection.prepare("SELECT id, statement FROM deferred_schema_work ORDER BY id LIMIT 1"));
        QM_TRY(step, statement.query_one<Step>([](const Row& row) -> Result<Step> {
            QM_TRY(auto id, row.get<std::int64_t>(0));
            QM_TRY(auto text, row.get<std::string>(1));
            return Step {id, std::move(text)};
        }));
    }
    if (!step)
        return false;
    // The row is deleted only after its statement succeeded, and one commit covers both. A
    // statement that fails keeps its row and is first again on the next call.
    QM_TRY_VOID(connection.exec(step->statement));
    {
        QM_TRY(auto statement, connection.prepare("DELETE FROM deferred_schema_work WHERE id = ?"));
        QM_TRY_VOID(statement.execute(step->id));
    }
    QM_TRY_VOID(transaction.commit());
    return true;
}

Result<void> run_deferred_schema_work(Connection& connection)
{
    // This ends because each successful step removes a row; an error leaves the loop at once.
    for (;;) {
        QM_TRY(bool more, run_deferred_schema_step(connection));
        if (!more)
            return {};
    }
}

// With done 0, end 1000, 200 rows and no gaps in the rowids, the first call indexes 1 to 200 and
// sets done to 200; the fifth reaches 1000 and deletes the row.
Result<bool> fill_index_batch(Connection& connection, std::int64_t rows)
{
    QM_TRY(auto transaction, Transaction::begin(connection));
    struct Pending {
        std::string name;
        FillRange range;
    };
    std::optional<Pending> pending;
    {
        QM_TRY(auto statement, connection.prepare("SELECT name, done_rowid, end_rowid FROM index_fill ORDER BY name LIMIT 1"));
        QM_TRY(pending, statement.query_one<Pending>([](const Row& row) -> Result<Pending> {
            QM_TRY(auto name, row.get<std::string>(0));
            QM_TRY(auto done, row.get<std::int64_t>(1));
            QM_TRY(auto end, row.get<std::int64_t>(2));
            return Pending {std::move(name), FillRange {done, end}};
        }));
    }
    if (!pending)
        return false;
    const FillableIndex* index = fillable_index(pending->name);
    // An unknown name is an error and its row stays, so later calls stop at it again while it
    // sorts first.
    if (!index)
        return std::unexpected(AppError::other("no way to fill the index " + pending->name));

    const std::string source(index->source);
    // Starts at the end of the range and is lowered only when the batch stops short of it.
    std::int64_t upto = pending->range.end_rowid;
    {
        // The limit counts rows, not rowids, so gaps do not shrink a batch. max() gives one row
        // even over nothing, with NULL in it, hence the optional inside the optional: no rows left
        // means upto stays at the end and the fill is finished.
        QM_TRY(auto statement, connection.prepare("SELECT max(rowid) FROM (SELECT rowid FROM " + source
                                   + " WHERE rowid > ? AND rowid <= ? ORDER BY rowid LIMIT ?)"));
        QM_TRY(auto last, statement.query_one<std::optional<std::int64_t>>(
                              [](const Row& row) { return row.get<std::optional<std::int64_t>>(0); },
                              pending->range.done_rowid, pending->range.end_rowid, rows));
        if (last && *last && **last < upto)
            upto = **last;
    }
    {
        // Table and column names cannot be bound as parameters. These are known ones: the name
        // matched an entry of k_fillable, which also supplies the source and columns.
        const std::string columns(index->columns);
        QM_TRY(auto statement, connection.prepare("INSERT INTO " + pending->name + " (rowid, " + columns + ") SELECT rowid, "
                                   + columns + " FROM " + source + " WHERE rowid > ? AND rowid <= ?"));
        QM_TRY_VOID(statement.execute(pending->range.done_rowid, upto));
    }
    if (upto >= pending->range.end_rowid) {
        QM_TRY(auto statement, connection.prepare("DELETE FROM index_fill WHERE name = ?"));
        QM_TRY_VOID(statement.execute(pending->name));
    } else {
        QM_TRY(auto statement, connection.prepare("UPDATE index_fill SET done_rowid = ? WHERE name = ?"));
        QM_TRY_VOID(statement.execute(upto, pending->name));
    }
    QM_TRY_VOID(transaction.commit());
    return true;
}

Result<void> fill_indexes(Connection& connection, std::int64_t rows)
{
    for (;;) {
        QM_TRY(bool more, fill_index_batch(connection, rows));
        if (!more)
            return {};
    }
}

async::Awaitable<void> finish_migrations_in_background(std::filesystem::path cache_path, std::chrono::milliseconds delay)
{
    co_await async::sleep_for(delay);
    auto report = [](const char* what, const AppError& error) {
        std::cerr << what << " failed: " << app_error_display(error) << '\n';
    };
    // A pool of its own: the fill holds its connection for minutes. Like every cache connection it
    // reads without a mapping, so reading every message keeps none of the file in memory.
    Pool::Options options;
    options.max_connections = 1;
    auto pool = Pool::open(cache_path, options);
    if (!pool) {
        report("cache upgrade work", pool.error());
        co_return;
    }
    auto lease = pool->acquire();
    if (!lease) {
        report("cache upgrade work", lease.error());
        co_return;
    }
    // The jobs hold only this pointer. The lease stays in the coroutine's frame, and each job is
    // awaited before the next starts, so one at a time uses the connection.
    Connection* connection = &**lease;
    for (;;) {
        auto step = [connection] { return run_deferred_schema_step(*connection); };
        auto more = co_await async::run_blocking(std::move(step));
        // Two tests: the result itself says whether the step failed, the bool inside whether there
        // was anything to do.
        if (!more) {
            report("cache upgrade work", more.error());
            co_return;
        }
        if (!*more)
            break;
    }
    // Reached only once the schema work is used up, as a failed step returns above.
    for (;;) {
        auto batch = [connection] { return fill_index_batch(*connection); };
        auto more = co_await async::run_blocking(std::move(batch));
        if (!more) {
            report("search index fill", more.error());
            co_return;
        }
        if (!*more)
            co_return;
        co_await async::sleep_for(k_pause);
    }
}

} // namespace qm::db
