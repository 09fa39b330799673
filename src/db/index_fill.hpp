#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"

namespace qm::db {

// Filling a full-text index reads every message, which grows with the cache: a migration that
// would rebuild one leaves a row in index_fill instead, and the background fill indexes the rows
// in batches that each commit. The rows of the content table with a rowid in (done_rowid,
// end_rowid] are not indexed yet; the index triggers leave them alone (the fill reads their
// current text when it gets there), and rows added after the fill was asked for lie beyond
// end_rowid and are indexed as usual. A fill that reaches its end removes its row.
inline constexpr std::string_view k_create_index_fill = R"(CREATE TABLE IF NOT EXISTS index_fill (
    name TEXT PRIMARY KEY,
    done_rowid INTEGER NOT NULL,
    end_rowid INTEGER NOT NULL
))";

// Other statements of a migration whose work grows with the cached messages (building a B-tree
// index over them, dropping an index that replaced one), left for after the window the same way:
// each row is one statement, run in order in a transaction of its own that also removes the row.
// Such work is done before any later script runs.
inline constexpr std::string_view k_create_deferred_schema_work = R"(CREATE TABLE IF NOT EXISTS deferred_schema_work (
    id INTEGER PRIMARY KEY,
    statement TEXT NOT NULL
))";

// Runs the first statement left in deferred_schema_work and removes it, in one transaction. False
// when none was left.
Result<bool> run_deferred_schema_step(Connection& connection);

// Every statement left, in order.
Result<void> run_deferred_schema_work(Connection& connection);

// A full-text index over external content that the background fill knows how to fill.
struct FillableIndex {
    std::string_view name; // the FTS5 table
    std::string_view source; // its content table, rows by rowid
    std::string_view columns; // the indexed columns, named alike in both
};

// The index of name, if it is one the fill knows.
const FillableIndex* fillable_index(std::string_view name);

// The rows not yet in an index.
struct FillRange {
    std::int64_t done_rowid;
    std::int64_t end_rowid;
};

// The search index's rows still to fill, or nothing when it is complete.
Result<std::optional<FillRange>> search_index_fill(Connection& connection);

// Rows indexed per batch: about a tenth of a second of work, so that writers waiting for the
// lock (a sync, a stored body) are not held up for long.
inline constexpr std::int64_t kIndexFillBatch = 200;

// In one transaction, indexes up to `rows` more rows of the first pending fill and moves its
// row on (removes it at its end). False when no fill was pending.
Result<bool> fill_index_batch(Connection& connection, std::int64_t rows = kIndexFillBatch);

// Batches until every fill is done; rows of batches committed before a failure stay indexed.
Result<void> fill_indexes(Connection& connection, std::int64_t rows = kIndexFillBatch);

// After `delay`, on a connection of its own, which maps none of the file it reads: the deferred
// schema work, then the fill, batch by batch with a pause between for other writers. A
// failure prints one line, "cache upgrade work failed: {}" or "search index fill failed: {}", and
// ends the task; the next start goes on from the last step committed.
async::Awaitable<void> finish_migrations_in_background(std::filesystem::path cache_path, std::chrono::milliseconds delay);

} // namespace qm::db
