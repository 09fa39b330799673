#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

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

} // namespace qm::db::testing
