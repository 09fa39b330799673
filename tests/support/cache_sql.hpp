#pragma once

// SQL straight on the cache, for tests that seed it or look into it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace qm::test {

// Runs the statements; a failure fails the test with SQLite's message.
inline void sql(const db::Pool& pool, const std::string& text)
{
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    auto done = (*lease)->exec(text);
    ASSERT_TRUE(done) << done.error().text() << "\n" << text;
}

// The integer in the first column of the query's one row. A query that fails, or gives no row or
// more than one, fails the test; then the result is -1 (or the first row's value).
inline std::int64_t scalar(const db::Pool& pool, const std::string& text)
{
    auto lease = pool.acquire();
    EXPECT_TRUE(lease) << lease.error().text();
    if (!lease)
        return -1;
    auto statement = (*lease)->prepare(text);
    EXPECT_TRUE(statement) << statement.error().text() << "\n" << text;
    if (!statement)
        return -1;
    auto rows = statement->query<std::int64_t>([](const db::Row& row) { return row.get<std::int64_t>(0); });
    EXPECT_TRUE(rows) << rows.error().text() << "\n" << text;
    if (!rows)
        return -1;
    EXPECT_EQ(rows->size(), 1u) << text;
    return rows->empty() ? -1 : rows->front();
}

} // namespace qm::test
