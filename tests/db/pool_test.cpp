/*
 * Measures the memory that cache connections hold on to, with a database of 32 MB of message
 * bodies. One test reads every body and checks that the file isn't mapped into the process; the
 * other checks that an idle connection gives up its page cache when freed memory is released.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cache_fixture.hpp"
#include "core/freed_memory.hpp"

namespace qm::db {
namespace {

// The resident bytes of this process's mappings of `file`.
std::size_t mapped_bytes_of(const std::filesystem::path& file)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    std::size_t kib = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // In smaps a mapping starts with a line whose first word is an address range such as
        // "7f00-7f10"; its details follow as "Rss:" and the like. `inside` remembers whether the
        // details belong to `file`.
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string permissions, offset, device, inode, path;
            fields >> permissions >> offset >> device >> inode >> path;
            inside = path == file.string();
        } else if (inside && first == "Rss:") {
            std::size_t value = 0;
            fields >> value;
            kib += value;
        }
    }
    return kib * 1024;
}

// Stores 800 bodies of 40,000 bytes. The closing checkpoint moves them from the WAL into the main
// file, which is the one measured.
void fill_bodies(const std::filesystem::path& path)
{
    auto pool = open_cache_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    auto lease = pool->acquire();
    testing::exec(**lease, "INSERT INTO mailbox VALUES ('a', 'INBOX', 1);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
                           "INSERT INTO message (account, mailbox, uid, size, unread, raw) "
                           "SELECT 'a', 'INBOX', i, 40000, 0, randomblob(40000) FROM n;"
                           "PRAGMA wal_checkpoint(TRUNCATE);");
}

int cache_used(Connection& connection)
{
    int used = 0, highest = 0;
    sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
}

TEST(Pool, ReadingEveryStoredBodyKeepsNoneOfTheFileInMemory)
{
    testing::TempDir dir;
    const auto path = dir.path() / "cache.sqlite";
    fill_bodies(path);
    auto pool = open_cache_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    auto lease = pool->acquire();
    auto statement = (*lease)->prepare("SELECT raw FROM message");
    ASSERT_TRUE(statement) << statement.error().text();
    std::size_t read = 0;
    // An error ends the loop like the last row does; the byte total below then comes out short.
    while (statement->step().value_or(false)) {
        sqlite3_column_blob(statement->handle(), 0);
        read += static_cast<std::size_t>(sqlite3_column_bytes(statement->handle(), 0));
    }
    EXPECT_EQ(read, 800u * 40000u);
    // A mapping would hold every page read through it for the connection's life: 32 MB here.
    EXPECT_LT(mapped_bytes_of(path), 1u << 20);
}

TEST(Pool, IdleConnectionsLetGoOfTheirPagesWhenFreedMemoryIsReleased)
{
    testing::TempDir dir;
    const auto path = dir.path() / "cache.sqlite";
    fill_bodies(path);
    auto pool = open_cache_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    {
        auto lease = pool->acquire();
        // Comparing `raw` makes the connection read the bodies, which fills its page cache beyond
        // 1 MiB.
        testing::exec(**lease, "SELECT count(*) FROM message WHERE raw = x'00'");
        EXPECT_GT(cache_used(**lease), 1 << 20);
    }
    // The lease has been given back by now, so the connection is idle.
    release_freed_memory();
    auto lease = pool->acquire();
    EXPECT_LT(cache_used(**lease), 256 << 10);
    // It still answers, from the file.
    EXPECT_EQ(testing::scalar<std::int64_t>(**lease, "SELECT count(*) FROM message"), 800);
}

} // namespace
} // namespace qm::db
