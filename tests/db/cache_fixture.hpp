#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/cache.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace qm::db::testing {

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() / ("qm-db-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A new cache, migrated, in a directory of its own, and one connection leased from its pool. A
// cache that cannot be opened fails the test with the error's text.
class ScratchCache {
public:
    ScratchCache()
        : m_pool(opened(m_dir.path() / "cache.sqlite"))
        , m_lease(leased(m_pool))
    {
    }
    Connection& connection() const { return *m_lease; }

private:
    static Pool opened(const std::filesystem::path& path)
    {
        auto pool = open_cache_pool(path);
        if (!pool)
            throw std::runtime_error(pool.error().text());
        return std::move(*pool);
    }
    static Pool::Lease leased(const Pool& pool)
    {
        auto lease = pool.acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        return std::move(*lease);
    }

    TempDir m_dir;
    Pool m_pool;
    Pool::Lease m_lease;
};

inline std::unique_ptr<Connection> connect(const std::filesystem::path& path)
{
    auto connection = Connection::open(path);
    EXPECT_TRUE(connection) << connection.error().text();
    EXPECT_TRUE((*connection)->exec("PRAGMA foreign_keys = ON"));
    return std::move(*connection);
}

// A database left at `version` by an earlier build: the runner with the first scripts only.
inline std::unique_ptr<Connection> database_at(const std::filesystem::path& path, std::size_t version)
{
    auto connection = connect(path);
    auto migrated = run_migrations(*connection, builtin_migrations().first(version));
    EXPECT_TRUE(migrated) << migrated.error().text();
    return connection;
}

inline void exec(Connection& connection, const std::string& sql)
{
    auto done = connection.exec(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
}

template <class T>
T scalar(Connection& connection, const std::string& sql)
{
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text();
    auto value = statement->query_one<T>([](const Row& row) { return row.get<T>(0); });
    EXPECT_TRUE(value && *value) << sql;
    return value && *value ? **value : T {};
}

// The search index holds every message's current text and nothing else, but for the rows a
// pending fill has not reached: its (piece, row) pairs are those of an index rebuilt from the rows
// now. FTS5's own integrity check does not compare an external-content index with its rows, so a
// row left out, one whose old text stayed, or text taken out that was never put in all pass it.
// Once per row, too: a row put in twice counts twice in the index's row sizes.
inline void expect_search_index_holds_the_rows(Connection& connection)
{
    const std::string unfilled = "rowid > (SELECT done_rowid FROM index_fill WHERE name = 'message_search') AND "
                                 "rowid <= (SELECT end_rowid FROM index_fill WHERE name = 'message_search')";
    exec(connection, "INSERT INTO message_search (message_search) VALUES ('integrity-check')");
    exec(connection,
        "CREATE VIRTUAL TABLE temp.index_pieces USING fts5vocab(main, message_search, 'instance');"
        "CREATE VIRTUAL TABLE reference_search USING fts5(search_head, search_body, content = 'message', "
        "content_rowid = 'rowid', tokenize = 'search_pieces', detail = none);"
        "INSERT INTO reference_search (reference_search) VALUES ('rebuild');"
        "INSERT INTO reference_search (reference_search, rowid, search_head, search_body) "
        "SELECT 'delete', rowid, search_head, search_body FROM message WHERE "
        + unfilled
        + ";"
          "CREATE VIRTUAL TABLE temp.reference_pieces USING fts5vocab(main, reference_search, 'instance')");
    auto rows_of = [&](const std::string& from, const std::string& minus) {
        std::string rows;
        auto statement = connection.prepare("SELECT DISTINCT doc FROM (SELECT term, doc FROM temp." + from
            + " EXCEPT SELECT term, doc FROM temp." + minus + ") ORDER BY doc LIMIT 10");
        EXPECT_TRUE(statement) << statement.error().text();
        auto found = statement->query<std::int64_t>([](const Row& row) { return row.get<std::int64_t>(0); });
        EXPECT_TRUE(found) << found.error().text();
        for (auto rowid : found.value_or(std::vector<std::int64_t> {}))
            rows += " " + std::to_string(rowid);
        return rows;
    };
    EXPECT_EQ(rows_of("index_pieces", "reference_pieces"), "") << "rows with pieces the index should not hold";
    EXPECT_EQ(rows_of("reference_pieces", "index_pieces"), "") << "rows with pieces the index lacks";
    EXPECT_EQ(scalar<std::int64_t>(connection, "SELECT count(*) FROM message_search_docsize"),
        scalar<std::int64_t>(connection, "SELECT count(*) FROM message WHERE NOT coalesce(" + unfilled + ", 0)"));
    exec(connection, "DROP TABLE temp.reference_pieces; DROP TABLE reference_search; DROP TABLE temp.index_pieces");
}

} // namespace qm::db::testing
