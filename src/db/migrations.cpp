#include "db/migrations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <openssl/evp.h>

#include "db/index_fill.hpp"

namespace qm::db {
namespace {

constexpr std::string_view k_create_bookkeeping = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success INTEGER NOT NULL,
    checksum BLOB NOT NULL,
    execution_time INTEGER NOT NULL
))";

struct Record {
    std::int64_t version;
    bool success;
    Bytes checksum;
};

// Strips the "cache: " of the SQLite layer: the caller adds its own prefix.
std::string sql_text(const AppError& error)
{
    std::string_view text = error.text();
    if (text.starts_with("cache: "))
        text.remove_prefix(7);
    return std::string(text);
}

Result<std::vector<Record>> read_records(Connection& connection)
{
    QM_TRY(auto statement, connection.prepare("SELECT version, success, checksum FROM schema_migrations ORDER BY version"));
    return statement.query<Record>([](const Row& row) -> Result<Record> {
        QM_TRY(auto version, row.get<std::int64_t>("version"));
        QM_TRY(auto success, row.get<bool>("success"));
        QM_TRY(auto checksum, row.get<Bytes>("checksum"));
        return Record {version, success, std::move(checksum)};
    });
}

// The script as it runs: each rebuild of an index the background fill knows becomes a request
// for that fill (the digest is still of the script's own text). Rebuilding reads every message
// and would hold the cache open for as long; the rows to fill are those there now.
std::string deferring_rebuilds(std::string_view sql)
{
    std::string out(sql);
    for (std::size_t at = 0; (at = out.find("INSERT INTO ", at)) != std::string::npos;) {
        const std::size_t name_at = at + 12;
        const std::size_t name_end = out.find(' ', name_at);
        if (name_end == std::string::npos)
            break;
        const std::string name = out.substr(name_at, name_end - name_at);
        const std::string rebuild = "INSERT INTO " + name + " (" + name + ") VALUES ('rebuild');";
        const FillableIndex* index = fillable_index(name);
        if (!index || out.compare(at, rebuild.size(), rebuild) != 0) {
            at = name_at;
            continue;
        }
        const std::string source(index->source);
        // A rebuild first empties the index: the rows it holds are filled again.
        const std::string request = "INSERT INTO " + name + " (" + name + ") VALUES ('delete-all'); "
            + "DELETE FROM index_fill WHERE name = '" + name
            + "'; INSERT INTO index_fill (name, done_rowid, end_rowid) SELECT '" + name
            + "', 0, last FROM (SELECT max(rowid) AS last FROM " + source + ") WHERE last IS NOT NULL;";
        out.replace(at, rebuild.size(), request);
        at += request.size();
    }
    return out;
}

// B-tree indexes over the messages that no statement names (INDEXED BY) and that only make some
// reads cheaper: a cache can do without them for the moment after an upgrade.
constexpr std::array<std::string_view, 1> k_deferrable_indexes = {"message_read_state"};

std::string quoted_literal(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// In a cache that holds messages, the script as it runs defers the rest of its work that grows
// with them: building an index above, and dropping a full-text index the fill knows, which is
// renamed instead and dropped later. Those go to deferred_schema_work.
std::string deferring_schema_work(std::string sql, std::int64_t version)
{
    for (auto name : k_deferrable_indexes) {
        const std::string create = "CREATE INDEX " + std::string(name) + " ON message ";
        const std::size_t at = sql.find(create);
        if (at == std::string::npos)
            continue;
        const std::size_t end = sql.find(';', at);
        if (end == std::string::npos)
            continue;
        const std::string later = "CREATE INDEX IF NOT EXISTS " + sql.substr(at + 13, end - at - 13);
        sql.replace(at, end - at, "INSERT INTO deferred_schema_work (statement) VALUES (" + quoted_literal(later) + ")");
    }
    for (const auto* name : {"message_search"}) {
        if (!fillable_index(name))
            continue;
        const std::string drop = "DROP TABLE " + std::string(name) + ";";
        const std::size_t at = sql.find(drop);
        if (at == std::string::npos)
            continue;
        const std::string retired = "retired_" + std::string(name) + "_v" + std::to_string(version);
        sql.replace(at, drop.size(), "ALTER TABLE " + std::string(name) + " RENAME TO " + retired
                + "; INSERT INTO deferred_schema_work (statement) VALUES ("
                + quoted_literal("DROP TABLE IF EXISTS " + retired) + ");");
    }
    return sql;
}

Result<bool> holds_messages(Connection& connection)
{
    auto exists = [&](const std::string& sql) -> Result<bool> {
        QM_TRY(auto statement, connection.prepare(sql));
        QM_TRY(auto found, statement.query_one<bool>([](const Row& row) { return row.get<bool>(0); }));
        return found.value_or(false);
    };
    QM_TRY(bool table, exists("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'message')"));
    if (!table)
        return false;
    return exists("SELECT EXISTS (SELECT 1 FROM message)");
}

Result<void> apply(Connection& connection, const Migration& script)
{
    auto started = std::chrono::steady_clock::now();
    QM_TRY(auto transaction, Transaction::begin(connection));
    std::string sql = deferring_rebuilds(script.sql);
    QM_TRY(bool messages, holds_messages(connection));
    if (messages)
        sql = deferring_schema_work(std::move(sql), script.version);
    QM_TRY_VOID(connection.exec(sql));
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    QM_TRY(auto insert, connection.prepare("INSERT INTO schema_migrations (version, description, success, checksum, "
                                           "execution_time) VALUES (?, ?, 1, ?, ?)"));
    QM_TRY_VOID(insert.execute(script.version, script.description, migration_digest(script.sql),
        static_cast<std::int64_t>(elapsed.count())));
    return transaction.commit();
}

Result<void> migrate(Connection& connection, std::span<const Migration> scripts)
{
    QM_TRY_VOID(connection.exec(k_create_bookkeeping));
    QM_TRY_VOID(connection.exec(k_create_index_fill));
    QM_TRY_VOID(connection.exec(k_create_deferred_schema_work));
    QM_TRY(auto records, read_records(connection));
    for (const auto& record : records) {
        if (!record.success)
            return std::unexpected(AppError::other("migration " + std::to_string(record.version) + " was left incomplete"));
    }
    for (const auto& record : records) {
        bool known = std::ranges::any_of(scripts, [&](const Migration& m) { return m.version == record.version; });
        if (!known)
            return std::unexpected(AppError::other(
                "migration " + std::to_string(record.version) + " was applied but is not known to this program"));
    }
    // A script may rely on what the ones before it built: work they left for later is done first.
    bool pending = std::ranges::any_of(scripts, [&](const Migration& m) {
        return std::ranges::find(records, m.version, &Record::version) == records.end();
    });
    if (pending)
        QM_TRY_VOID(run_deferred_schema_work(connection));
    for (const auto& script : scripts) {
        auto found = std::ranges::find(records, script.version, &Record::version);
        if (found != records.end()) {
            if (found->checksum != migration_digest(script.sql))
                return std::unexpected(AppError::other(
                    "migration " + std::to_string(script.version) + " was applied but has been changed since"));
            continue;
        }
        if (auto applied = apply(connection, script); !applied)
            return std::unexpected(AppError::other(
                "migration " + std::to_string(script.version) + " (" + std::string(script.description) + ") failed: " + sql_text(applied.error())));
    }
    return {};
}

} // namespace

Bytes migration_digest(std::string_view sql)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1)
        std::abort(); // SHA-384 is always available in OpenSSL 3's default provider.
    digest.resize(size);
    return digest;
}

Result<void> run_migrations(Connection& connection, std::span<const Migration> scripts)
{
    auto done = migrate(connection, scripts);
    if (!done)
        return std::unexpected(AppError::other(sql_text(done.error())));
    return {};
}

} // namespace qm::db
