/*
 * Opens the mail cache and makes it fit the configured accounts. open_cache runs
 * open_cache_blocking as a blocking job; that one creates the directory, has open_cache_pool open
 * and migrate the file, and recreates the file once if this fails. Only on a migrated cache does
 * adopt_and_prune run, since its statements need the current tables.
 */
#include "db/cache.hpp"

#include <cstdio>
#include <iostream>
#include <system_error>

#include "core/async/blocking.hpp"
#include "db/migrations.hpp"
#include "db/queries.hpp"

namespace qm::db {

std::string json_string_array(const std::vector<std::string>& values)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        out += '"';
        for (unsigned char c : values[i]) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

Result<Pool> open_cache_pool(const std::filesystem::path& path)
{
    QM_TRY(auto pool, Pool::open(path));
    auto lease = pool.acquire();
    if (!lease)
        return std::unexpected(std::move(lease).error());
    if (auto migrated = run_migrations(**lease, builtin_migrations()); !migrated)
        return std::unexpected(AppError::other("cache migration: " + migrated.error().text()));
    return pool;
}

namespace {

Result<void> adopt_and_prune(Connection& connection, const std::vector<std::string>& emails)
{
    // All changes below share this transaction, and commit is the last step: an error on the way
    // returns before it.
    QM_TRY(auto transaction, Transaction::begin(connection));
    // With no address there is no one to adopt the rows, and front() needs an element. The list is
    // then "[]", NOT IN holds for each row, and the deletes below empty the tables they name.
    if (!emails.empty()) {
        for (auto sql : {"UPDATE mailbox SET account = ? WHERE account = ''", "UPDATE folder SET account = ? WHERE account = ''"}) {
            QM_TRY(auto statement, connection.prepare(sql));
            QM_TRY_VOID(statement.execute(emails.front()));
        }
    }
    // As one JSON text the whole list fits a single bound parameter, whatever its length, and no
    // address becomes part of the SQL.
    auto configured = json_string_array(emails);
    // A removed account's messages go in bulk first, so the mailbox cascade below finds none.
    std::vector<std::string> removed;
    {
        QM_TRY(auto statement, connection.prepare(
                                   "SELECT DISTINCT account FROM mailbox WHERE account NOT IN (SELECT value FROM json_each(?))"));
        QM_TRY(removed, statement.query<std::string>([](const Row& row) { return row.get<std::string>(0); }, configured));
    }
    for (const auto& account : removed)
        QM_TRY_VOID(delete_message_rows(connection, account, std::nullopt));
    for (auto sql : {"DELETE FROM folder WHERE account NOT IN (SELECT value FROM json_each(?))",
             "DELETE FROM mailbox WHERE account NOT IN (SELECT value FROM json_each(?))",
             "DELETE FROM pending_change WHERE account NOT IN (SELECT value FROM json_each(?))"}) {
        QM_TRY(auto statement, connection.prepare(sql));
        QM_TRY_VOID(statement.execute(configured));
    }
    return transaction.commit();
}

} // namespace

Result<Pool> open_cache_blocking(const std::filesystem::path& path, const std::vector<std::string>& emails)
{
    // A bare file name has an empty parent path, so there is no directory to create.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return std::unexpected(AppError::other(error.message()));
    }
    auto first = open_cache_pool(path);
    if (!first) {
        std::cerr << "cache unusable (" + app_error_display(first.error()) + "), recreating " + path.string() + "\n";
        // SQLite keeps its write-ahead log and shared-memory index beside the database; they go
        // too, so that the new file does not meet the old one's log. Removal errors are ignored:
        // the second open decides.
        for (auto suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(path.string() + suffix, ignored);
        }
        first = open_cache_pool(path);
        if (!first)
            return first;
    }
    Pool pool = std::move(*first);
    // A failure here is returned as it is; it does not lead to the cache being recreated.
    QM_TRY_VOID(pool.run_here([&](Connection& connection) { return adopt_and_prune(connection, emails); }));
    return pool;
}

// The arguments are taken by value and moved into the job, so the caller's own strings need not
// outlive the wait.
async::Awaitable<Result<Pool>> open_cache(std::filesystem::path path, std::vector<std::string> emails)
{
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto job = [path = std::move(path), emails = std::move(emails)] { return open_cache_blocking(path, emails); };
    co_return co_await async::run_blocking(std::move(job));
}

} // namespace qm::db
