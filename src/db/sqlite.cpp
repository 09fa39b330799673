/*
 * Wraps SQLite's C interface for the cache: opening a connection, reusing compiled statements,
 * binding and reading typed values, and running transactions. Preparing takes a statement out of
 * the connection's cache or compiles it; the caller binds, steps and reads its columns, and the
 * statement's destructor hands it back for the next use. SQLite failures come back as errors made
 * by cache_error rather than as exceptions. The connection is opened without SQLite's own mutex,
 * so a connection and its statements must not be used by two threads at once.
 */
#include "db/sqlite.hpp"

#include <string>
#include <limits>

#include <sqlite3.h>

#include "db/search_pieces.hpp"

namespace qm::db {
namespace {

std::string_view type_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

AppError mismatch(std::string_view column, std::string_view expected, int found)
{
    return cache_error("column \"" + std::string(column) + "\": expected " + std::string(expected) + ", found " + std::string(type_name(found)));
}

} // namespace

AppError cache_error(std::string_view text) { return AppError::other("cache: " + std::string(text)); }

// ---- Row ----

Result<int> Row::column_index(std::string_view column) const
{
    int count = sqlite3_column_count(m_stmt);
    for (int i = 0; i < count; ++i) {
        if (const char* name = sqlite3_column_name(m_stmt, i); name && column == name)
            return i;
    }
    return std::unexpected(cache_error("no column named \"" + std::string(column) + "\""));
}

// The view points into memory the statement owns, so copy it if it must outlive the statement.
// SQLite gives null for an index out of range, which becomes "?".
std::string_view Row::column_name(int index) const
{
    const char* name = sqlite3_column_name(m_stmt, index);
    return name ? name : "?";
}

bool Row::is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }

// The unnamed pointer only selects the overload by result type. The stored type is checked before
// the value is fetched because SQLite would otherwise convert silently: an integer 5 is an error
// here, not "5".
Result<std::string> Row::read(int index, std::string_view name, std::string*) const
{
    int type = sqlite3_column_type(m_stmt, index);
    if (type != SQLITE_TEXT)
        return std::unexpected(mismatch(name, "TEXT", type));
    // The text is fetched before its size: the fetch may convert the encoding, and the byte count
    // must belong to the converted text. Passing the size keeps NULs inside the value.
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
}

Result<Bytes> Row::read(int index, std::string_view name, Bytes*) const
{
    int type = sqlite3_column_type(m_stmt, index);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT)
        return std::unexpected(mismatch(name, "BLOB", type));
    auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index));
    // SQLite returns a null pointer for a blob of zero length, so null here means empty; a NULL
    // column was already refused above.
    return data ? Bytes(data, data + size) : Bytes {};
}

Result<ByteString> Row::read(int index, std::string_view name, ByteString*) const
{
    int type = sqlite3_column_type(m_stmt, index);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT)
        return std::unexpected(mismatch(name, "BLOB", type));
    auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index));
    return data ? ByteString {std::string(data, size)} : ByteString {};
}

Result<std::int64_t> Row::read(int index, std::string_view name, std::int64_t*) const
{
    int type = sqlite3_column_type(m_stmt, index);
    if (type != SQLITE_INTEGER)
        return std::unexpected(mismatch(name, "INTEGER", type));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, index));
}

// Reads through the 64-bit overload, then checks the range: 4294967295 passes, while 4294967296
// and -1 are errors rather than wrapping round.
Result<std::uint32_t> Row::read(int index, std::string_view name, std::uint32_t*) const
{
    QM_TRY(std::int64_t value, read(index, name, static_cast<std::int64_t*>(nullptr)));
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(cache_error(
            "column \"" + std::string(name) + "\": " + std::to_string(value) + " is out of range for an unsigned 32-bit number"));
    return static_cast<std::uint32_t>(value);
}

Result<bool> Row::read(int index, std::string_view name, bool*) const
{
    QM_TRY(std::int64_t value, read(index, name, static_cast<std::int64_t*>(nullptr)));
    return value != 0;
}

// ---- Statement ----

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql)
    : m_owner(owner)
    , m_stmt(stmt)
    , m_sql(std::move(sql))
{
}

// Clearing the source's pointer leaves one owner; otherwise both destructors would hand back the
// same statement.
Statement::Statement(Statement&& other) noexcept
    : m_owner(other.m_owner)
    , m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_sql(std::move(other.m_sql))
{
}

Statement::~Statement()
{
    if (!m_stmt)
        return;
    if (m_owner)
        m_owner->give_back(std::move(m_sql), m_stmt);
    else
        sqlite3_finalize(m_stmt);
}

Result<void> Statement::check_bind(int rc)
{
    if (rc != SQLITE_OK)
        return std::unexpected(cache_error(sqlite3_errmsg(sqlite3_db_handle(m_stmt))));
    return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(m_stmt, index)); }

Result<void> Statement::bind(int index, std::int64_t value)
{
    return check_bind(sqlite3_bind_int64(m_stmt, index, value));
}

Result<void> Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before the statement is stepped.
    return check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> value)
{
    return check_bind(sqlite3_bind_blob64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

// The name includes its prefix, as in ":id". SQLite numbers parameters from 1, which leaves 0 free
// to mean that none matched.
Result<int> Statement::parameter_index(std::string_view name) const
{
    std::string key(name);
    int index = sqlite3_bind_parameter_index(m_stmt, key.c_str());
    if (index == 0)
        return std::unexpected(cache_error("no parameter named \"" + std::string(name) + "\""));
    return index;
}

Result<bool> Statement::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(cache_error(sqlite3_errmsg(sqlite3_db_handle(m_stmt))));
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    // Resetting alone keeps the old bindings; clearing them makes parameters not bound again read
    // as NULL.
    sqlite3_clear_bindings(m_stmt);
}

// Discards any rows and gives the connection's change count. That count describes the latest
// INSERT, UPDATE or DELETE, so after another kind of statement it is still the earlier one's.
Result<std::int64_t> Statement::run_to_end()
{
    for (;;) {
        QM_TRY(bool more, step());
        if (!more)
            break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(m_stmt)));
}

// ---- Connection ----

Connection::Connection(sqlite3* db, Options options)
    : m_db(db)
    , m_options(options)
{
}

// Finalizes only the cached statements. One still held by a Statement is not in the list, and its
// destructor will call give_back on this object, so it must be destroyed first.
Connection::~Connection()
{
    for (auto& [sql, stmt] : m_lru)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, Options options)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which must be closed. The message is copied
        // first because closing frees it.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(cache_error(text));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    // Tokenizers belong to a connection, not to the database file, so each one opened here
    // registers its own.
    if (register_search_pieces(db) != SQLITE_OK) {
        std::string text = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return std::unexpected(cache_error("search tokenizer: " + text));
    }
    return std::unique_ptr<Connection>(new Connection(db, options));
}

std::string Connection::error_text() const { return sqlite3_errmsg(m_db); }

Result<std::string> Connection::read_blob(const char* table, const char* column, std::int64_t rowid)
{
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(m_db, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
        // The message is taken before the close, which can replace the connection's last error.
        auto error = cache_error(error_text());
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    std::string bytes;
    int rc = SQLITE_OK;
    const int size = sqlite3_blob_bytes(blob);
    // Written once by SQLite, never zero-filled first. The callback's own count may be the grown
    // capacity rather than the size asked for (libstdc++ 12 does so), more than the blob holds.
    bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t) -> std::size_t {
        rc = size > 0 ? sqlite3_blob_read(blob, data, size, 0) : SQLITE_OK;
        // The returned count becomes the string's length; on failure it is 0, and rc carries the
        // result out of the callback.
        return rc == SQLITE_OK ? static_cast<std::size_t>(size) : 0;
    });
    if (rc != SQLITE_OK) {
        auto error = cache_error(error_text());
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    sqlite3_blob_close(blob);
    return bytes;
}

// May hold several statements separated by semicolons. The first failure stops the rest, and
// without an open transaction the earlier ones stay in effect.
Result<void> Connection::exec(std::string_view sql)
{
    std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message ? message : error_text();
        sqlite3_free(message);
        return std::unexpected(cache_error(error));
    }
    return {};
}

// The cache is keyed by the exact SQL text. A hit leaves the cache while in use, so two live
// Statements never share a compiled one: preparing the same text again meanwhile compiles a
// second.
Result<Statement> Connection::prepare(std::string_view sql)
{
    if (auto found = m_cached.find(sql); found != m_cached.end()) {
        auto it = found->second;
        m_cached.erase(found);
        auto entry = std::move(*it);
        m_lru.erase(it);
        return Statement(this, entry.second, std::move(entry.first));
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr)
        != SQLITE_OK)
        return std::unexpected(cache_error(error_text()));
    // SQLite reports success with no statement when the text holds only white space or comments.
    if (!stmt)
        return std::unexpected(cache_error("empty statement"));
    return Statement(this, stmt, std::string(sql));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt)
{
    // An unfinished statement can hold a read lock, so it is reset now rather than at its next
    // use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A second copy of the same SQL is dropped, keeping one cached statement per text.
    if (m_options.statement_cache == 0 || m_cached.contains(sql)) {
        sqlite3_finalize(stmt);
        return;
    }
    m_lru.emplace_front(std::move(sql), stmt);
    m_cached.emplace(m_lru.front().first, m_lru.begin());
    // The front is the latest returned, the back the oldest. With a limit of 2, returning A, B and
    // C finalizes A. The map entry goes before the list node because old_sql refers into that
    // node.
    if (m_lru.size() > m_options.statement_cache) {
        auto& [old_sql, old_stmt] = m_lru.back();
        sqlite3_finalize(old_stmt);
        m_cached.erase(old_sql);
        m_lru.pop_back();
    }
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection)
{
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here, not
    // midway through the work. SQLite does not nest BEGIN, so a second one on the same connection
    // fails.
    QM_TRY_VOID(connection.exec("BEGIN IMMEDIATE"));
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
{
}

Transaction::~Transaction()
{
    // Autocommit being on means that no transaction is open, as when SQLite has already rolled
    // back after an error; a ROLLBACK would then fail.
    if (m_connection && !sqlite3_get_autocommit(m_connection->handle()))
        (void)m_connection->exec("ROLLBACK");
}

Result<void> Transaction::commit()
{
    // Letting go of the connection first keeps the destructor from acting again and makes a second
    // commit an error.
    auto* connection = std::exchange(m_connection, nullptr);
    if (!connection)
        return std::unexpected(cache_error("transaction already ended"));
    if (auto done = connection->exec("COMMIT"); !done) {
        // A COMMIT that fails, for instance because the database is busy, can leave the
        // transaction open; it is rolled back here so that the connection can begin another.
        if (!sqlite3_get_autocommit(connection->handle()))
            (void)connection->exec("ROLLBACK");
        return done;
    }
    return {};
}

} // namespace qm::db
