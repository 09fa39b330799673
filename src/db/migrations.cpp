#include "db/migrations.hpp"

#include <algorithm>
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
        const std::string request = "DELETE FROM index_fill WHERE name = '" + name
            + "'; INSERT INTO index_fill (name, done_rowid, end_rowid) SELECT '" + name
            + "', 0, last FROM (SELECT max(rowid) AS last FROM " + source + ") WHERE last IS NOT NULL;";
        out.replace(at, rebuild.size(), request);
        at += request.size();
    }
    return out;
}

Result<void> apply(Connection& connection, const Migration& script)
{
    auto started = std::chrono::steady_clock::now();
    QM_TRY(auto transaction, Transaction::begin(connection));
    QM_TRY_VOID(connection.exec(deferring_rebuilds(script.sql)));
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
