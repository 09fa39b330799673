#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

using Bytes = std::vector<std::uint8_t>;

// A BLOB (or TEXT) column read as bytes into a string, for bytes that go on as text views.
struct ByteString {
    std::string bytes;
};

// The one wording of every cache failure: "cache: {}" with SQLite's own text.
AppError cache_error(std::string_view text);

class Connection;

// The current row of a statement, read by column name. A value that does not fit the requested
// type (NULL for a plain type, text for a number, a number out of range) is a "cache: {}" error.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt)
        : m_stmt(stmt)
    {
    }

    template <class T>
    Result<T> get(std::string_view column) const
    {
        QM_TRY(int index, column_index(column));
        return get_at<T>(index, column);
    }

    template <class T>
    Result<T> get(int index) const
    {
        return get_at<T>(index, column_name(index));
    }

private:
    template <class T>
    struct IsOptional : std::false_type { };
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {
        using type = T;
    };

    template <class T>
    Result<T> get_at(int index, std::string_view name) const
    {
        if constexpr (IsOptional<T>::value) {
            if (is_null(index))
                return T {};
            QM_TRY(auto value, read(index, name, static_cast<typename IsOptional<T>::type*>(nullptr)));
            return T {std::move(value)};
        } else {
            return read(index, name, static_cast<T*>(nullptr));
        }
    }

    Result<int> column_index(std::string_view column) const;
    std::string_view column_name(int index) const;
    bool is_null(int index) const;

    Result<std::string> read(int index, std::string_view name, std::string*) const;
    Result<Bytes> read(int index, std::string_view name, Bytes*) const;
    Result<ByteString> read(int index, std::string_view name, ByteString*) const;
    Result<std::int64_t> read(int index, std::string_view name, std::int64_t*) const;
    Result<std::uint32_t> read(int index, std::string_view name, std::uint32_t*) const;
    Result<bool> read(int index, std::string_view name, bool*) const;

    sqlite3_stmt* m_stmt;
};

// A prepared statement. One made by `Connection::prepare` goes back to its connection's cache
// when destroyed; the connection must outlive it.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binding by position (1-based) or by name (":name", "?1" …). Text and blobs are copied.
    Result<void> bind(int index, std::nullptr_t);
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, std::span<const std::uint8_t> value);
    Result<void> bind(int index, const Bytes& value) { return bind(index, std::span<const std::uint8_t>(value)); }
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value)
    {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    template <class T>
    Result<void> bind(std::string_view name, const T& value)
    {
        QM_TRY(int index, parameter_index(name));
        return bind(index, value);
    }

    // Binds the arguments to the positions 1, 2, … in order.
    template <class... Args>
    Result<void> bind_all(const Args&... args)
    {
        int index = 0;
        Result<void> result;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Advances to the next row: true when there is one, false when the statement is done.
    Result<bool> step();
    Row row() const { return Row(m_stmt); }

    // Runs a statement that returns no rows; the number of changed rows.
    template <class... Args>
    Result<std::int64_t> execute(const Args&... args)
    {
        QM_TRY_VOID(bind_all(args...));
        return run_to_end();
    }

    // Binds the arguments, then reads every row with `reader` (Row → Result<T>). A reader's failure
    // fails the whole query.
    template <class T, class Reader, class... Args>
    Result<std::vector<T>> query(Reader reader, const Args&... args)
    {
        QM_TRY_VOID(bind_all(args...));
        std::vector<T> rows;
        for (;;) {
            QM_TRY(bool more, step());
            if (!more)
                break;
            QM_TRY(auto value, reader(row()));
            rows.push_back(std::move(value));
        }
        return rows;
    }

    // Like `query`, for at most one row.
    template <class T, class Reader, class... Args>
    Result<std::optional<T>> query_one(Reader reader, const Args&... args)
    {
        QM_TRY_VOID(bind_all(args...));
        QM_TRY(bool more, step());
        if (!more)
            return std::optional<T> {};
        QM_TRY(auto value, reader(row()));
        return std::optional<T> {std::move(value)};
    }

    // Makes the statement ready to run again, its bindings cleared.
    void reset();

    sqlite3_stmt* handle() const { return m_stmt; }

private:
    friend class Connection;
    Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql);

    Result<int> parameter_index(std::string_view name) const;
    Result<void> check_bind(int rc);
    Result<std::int64_t> run_to_end();

    Connection* m_owner;
    sqlite3_stmt* m_stmt;
    std::string m_sql;
};

// One SQLite connection with its cache of prepared statements. Not shared between threads at the
// same time; the pool hands it to one user at a time.
class Connection {
public:
    struct Options {
        int busy_timeout_ms = 5000;
        std::size_t statement_cache = 100;
    };

    // Opens (creating when missing) the database file.
    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, Options options);
    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path)
    {
        return open(path, Options {});
    }
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements that return nothing.
    Result<void> exec(std::string_view sql);
    // A statement from the cache, or freshly prepared; bindings cleared.
    Result<Statement> prepare(std::string_view sql);

    // The whole value of a BLOB or TEXT column of a row of the main database, read with
    // incremental blob I/O into the string, with no buffer of SQLite's in between.
    Result<std::string> read_blob(const char* table, const char* column, std::int64_t rowid);

    std::string error_text() const;
    sqlite3* handle() const { return m_db; }

private:
    friend class Statement;
    Connection(sqlite3* db, Options options);
    void give_back(std::string sql, sqlite3_stmt* stmt);

    sqlite3* m_db;
    Options m_options;
    // Most recently used first.
    std::list<std::pair<std::string, sqlite3_stmt*>> m_lru;
    std::unordered_map<std::string_view, decltype(m_lru)::iterator> m_cached;
};

// A write transaction: BEGIN IMMEDIATE, so the write lock is taken up front and the busy timeout
// applies; rolled back when destroyed without commit.
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection& connection)
        : m_connection(&connection)
    {
    }
    Connection* m_connection;
};

} // namespace qm::db
