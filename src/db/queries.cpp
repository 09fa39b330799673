#include "db/queries.hpp"

namespace qm::db {

Result<MessageSummary> message_summary_row(const Row& row)
{
    MessageSummary m;
    QM_TRY(m.account, row.get<std::string>("account"));
    QM_TRY(m.folder, row.get<std::string>("folder"));
    QM_TRY(m.uid, row.get<std::uint32_t>("uid"));
    QM_TRY(m.from_name, row.get<std::optional<std::string>>("from_name"));
    QM_TRY(m.from_address, row.get<std::optional<std::string>>("from_address"));
    QM_TRY(m.to_display, row.get<std::optional<std::string>>("to_display"));
    QM_TRY(m.subject, row.get<std::optional<std::string>>("subject"));
    QM_TRY(m.date, row.get<std::optional<std::int64_t>>("date"));
    QM_TRY(m.unread, row.get<bool>("unread"));
    QM_TRY(m.message_id, row.get<std::optional<std::string>>("message_id"));
    return m;
}

Result<FolderRow> folder_row(const Row& row)
{
    FolderRow f;
    QM_TRY(f.account, row.get<std::string>("account"));
    QM_TRY(f.name, row.get<std::string>("name"));
    QM_TRY(f.display, row.get<std::string>("display"));
    QM_TRY(f.role, row.get<std::optional<std::string>>("role"));
    QM_TRY(f.depth, row.get<std::uint32_t>("depth"));
    QM_TRY(f.unread, row.get<std::uint32_t>("unread"));
    return f;
}

Result<std::optional<UidRange>> folder_uid_range(Connection& connection, const std::string& account, const std::string& folder)
{
    // Two subqueries: SQLite answers a lone MIN or MAX from the index, but not both at once.
    QM_TRY(auto statement, connection.prepare("SELECT (SELECT MIN(uid) FROM message WHERE account = ?1 AND mailbox = ?2) AS lowest, "
                                              "(SELECT MAX(uid) FROM message WHERE account = ?1 AND mailbox = ?2) AS highest"));
    QM_TRY(auto row, statement.query_one<std::optional<UidRange>>(
                         [](const Row& r) -> Result<std::optional<UidRange>> {
                             QM_TRY(auto lowest, r.get<std::optional<std::uint32_t>>("lowest"));
                             QM_TRY(auto highest, r.get<std::optional<std::uint32_t>>("highest"));
                             if (!lowest || !highest)
                                 return std::optional<UidRange> {};
                             return UidRange {*lowest, *highest};
                         },
                         account, folder));
    return row ? *row : std::nullopt;
}

Result<std::vector<MessageSummary>> list_messages(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t limit)
{
    static const std::string sql = std::string(k_message_summary_select)
        + " WHERE account = ? AND mailbox = ? ORDER BY uid DESC LIMIT ?";
    QM_TRY(auto statement, connection.prepare(sql));
    return statement.query<MessageSummary>(message_summary_row, account, folder, limit);
}

Result<std::vector<FolderRow>> folders_with_unread(Connection& connection, const std::string& account)
{
    // The counts come from mailbox_unread, which triggers keep equal to SUM(unread) over the
    // folder's cached messages; (account, name) is the primary key, so no grouping is needed.
    QM_TRY(auto statement, connection.prepare(
                               "SELECT f.account, f.name, f.display, f.role, f.depth, COALESCE(u.unread, 0) AS unread "
                               "FROM folder f LEFT JOIN mailbox_unread u ON u.account = f.account AND u.mailbox = f.name "
                               "WHERE f.account = ? ORDER BY f.sort ASC"));
    return statement.query<FolderRow>(folder_row, account);
}

Result<std::optional<CachedRaw>> cached_raw(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid)
{
    // The bytes are read with incremental blob I/O straight into the one string that goes on: a
    // selected column would first be assembled in a buffer of SQLite's own and then copied, two
    // fresh allocations of the message's size. typeof() does not load the value. The statement
    // stays on its row while the blob is read, so both see the same snapshot.
    QM_TRY(auto statement, connection.prepare(
        "SELECT rowid, unread, typeof(raw) AS kind FROM message WHERE account = ? AND mailbox = ? AND uid = ?"));
    return statement.query_one<CachedRaw>(
        [&connection](const Row& row) -> Result<CachedRaw> {
            QM_TRY(auto rowid, row.get<std::int64_t>("rowid"));
            QM_TRY(auto unread, row.get<bool>("unread"));
            QM_TRY(auto kind, row.get<std::string>("kind"));
            if (kind == "null")
                return CachedRaw {std::nullopt, unread};
            if (kind != "blob" && kind != "text") {
                for (char& c : kind)
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                return std::unexpected(cache_error("column \"raw\": expected BLOB, found " + kind));
            }
            QM_TRY(auto bytes, connection.read_blob("message", "raw", rowid));
            return CachedRaw {std::move(bytes), unread};
        },
        account, folder, uid);
}

Result<void> set_unread_flag(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid, bool unread)
{
    // A row that already has the value is left alone: SQLite rewrites the whole row, raw bytes
    // included, for any UPDATE that matches it.
    QM_TRY(auto statement, connection.prepare(
        "UPDATE message SET unread = ? WHERE account = ? AND mailbox = ? AND uid = ? AND unread IS NOT ?"));
    QM_TRY_VOID(statement.execute(unread ? 1 : 0, account, folder, uid, unread ? 1 : 0));
    return {};
}

namespace {

Result<std::int64_t> count_rows(Connection& connection, const char* sql, const std::string* account = nullptr)
{
    QM_TRY(auto statement, connection.prepare(sql));
    auto reader = [](const Row& row) { return row.get<std::int64_t>(0); };
    QM_TRY(auto count, account ? statement.query_one<std::int64_t>(reader, *account)
                               : statement.query_one<std::int64_t>(reader));
    return count.value_or(0);
}

struct SchemaObject {
    std::string type;
    std::string name;
    std::string sql;
};

// What a large delete sets aside and puts back: every secondary index of message, and the delete
// triggers whose work the caller does in bulk instead.
Result<std::vector<SchemaObject>> set_aside_objects(Connection& connection)
{
    QM_TRY(auto statement, connection.prepare(
                               "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = 'message' AND sql IS NOT NULL "
                               "AND (type = 'index' OR (type = 'trigger' AND name IN ('message_search_delete', "
                               "'message_unread_delete'))) ORDER BY type, name"));
    return statement.query<SchemaObject>([](const Row& row) -> Result<SchemaObject> {
        QM_TRY(auto type, row.get<std::string>(0));
        QM_TRY(auto name, row.get<std::string>(1));
        QM_TRY(auto sql, row.get<std::string>(2));
        return SchemaObject {std::move(type), std::move(name), std::move(sql)};
    });
}

std::string quoted_name(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + '"';
}

} // namespace

Result<void> delete_message_rows(Connection& connection, const std::string& account, const std::optional<std::string>& folder)
{
    // Removing a row costs a lookup per piece in the search index and one per secondary index;
    // when at least half of the cache goes, the index entries are cheaper to build again from the
    // rows that stay. The index and trigger definitions are put back exactly as they were, all
    // inside the caller's transaction, so no reader sees them missing or out of step.
    std::string scope = folder ? " WHERE account = ?1 AND mailbox = ?2" : " WHERE account = ?1";
    auto run = [&](const std::string& sql) -> Result<void> {
        QM_TRY(auto statement, connection.prepare(sql));
        auto done = folder ? statement.execute(account, *folder) : statement.execute(account);
        if (!done)
            return std::unexpected(done.error());
        return {};
    };
    std::int64_t gone = 0;
    {
        // Finished before any DROP, which a statement still open would block.
        QM_TRY(auto statement, connection.prepare("SELECT count(*) FROM message" + scope));
        auto reader = [](const Row& row) { return row.get<std::int64_t>(0); };
        QM_TRY(auto going, folder ? statement.query_one<std::int64_t>(reader, account, *folder)
                                  : statement.query_one<std::int64_t>(reader, account));
        gone = going.value_or(0);
    }
    QM_TRY(auto total, count_rows(connection, "SELECT count(*) FROM message"));
    std::vector<SchemaObject> set_aside;
    if (gone > 0 && gone >= total - gone) {
        QM_TRY(set_aside, set_aside_objects(connection));
        for (const auto& object : set_aside)
            QM_TRY_VOID(connection.exec("DROP " + std::string(object.type == "index" ? "INDEX " : "TRIGGER ")
                + quoted_name(object.name)));
    }
    // The counts go first, so the delete trigger of each unread message finds no row to update;
    // the messages go by the primary key's account prefix, so a mailbox cascade finds none.
    QM_TRY_VOID(run("DELETE FROM mailbox_unread" + scope));
    QM_TRY_VOID(run("DELETE FROM message" + scope));
    if (!set_aside.empty()) {
        // With no row left there is nothing to read back: emptying the index is enough.
        const bool empty = gone == total;
        QM_TRY_VOID(connection.exec(std::string("INSERT INTO message_search (message_search) VALUES ('")
            + (empty ? "delete-all" : "rebuild") + "')"));
        // The rebuild read the rows a background fill had not reached yet as well: filling them
        // would put them in twice.
        QM_TRY_VOID(connection.exec("DELETE FROM index_fill WHERE name = 'message_search'"));
        for (const auto& object : set_aside)
            QM_TRY_VOID(connection.exec(object.sql));
    }
    return {};
}

namespace {

Result<void> delete_account_rows(Connection& connection, const std::string& account)
{
    QM_TRY(auto transaction, Transaction::begin(connection));
    QM_TRY_VOID(delete_message_rows(connection, account, std::nullopt));
    for (auto sql : {"DELETE FROM folder WHERE account = ?", "DELETE FROM mailbox WHERE account = ?",
             "DELETE FROM pending_change WHERE account = ?"}) {
        QM_TRY(auto statement, connection.prepare(sql));
        QM_TRY_VOID(statement.execute(account));
    }
    return transaction.commit();
}

Result<std::int64_t> wal_autocheckpoint(Connection& connection)
{
    QM_TRY(auto statement, connection.prepare("PRAGMA wal_autocheckpoint"));
    QM_TRY(auto pages, statement.query_one<std::int64_t>([](const Row& row) { return row.get<std::int64_t>(0); }));
    return pages.value_or(1000);
}

} // namespace

namespace {

// Clearing a big account leaves thousands of pages in the WAL, and the automatic checkpoint would
// copy them inside COMMIT. So the clear runs without it, and the caller checkpoints afterwards.
Result<void> clear_without_checkpoint(Connection& connection, const std::string& account)
{
    QM_TRY(auto pages, wal_autocheckpoint(connection));
    QM_TRY_VOID(connection.exec("PRAGMA wal_autocheckpoint = 0"));
    auto cleared = delete_account_rows(connection, account);
    auto restored = connection.exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages));
    if (!cleared)
        return cleared;
    return restored;
}

// PASSIVE blocks neither readers nor writers. The rows are gone either way; a checkpoint that
// cannot run now is left to the next commit.
void checkpoint(Connection& connection)
{
    (void)connection.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

} // namespace

Result<void> clear_account_cache(Connection& connection, const std::string& account)
{
    QM_TRY_VOID(clear_without_checkpoint(connection, account));
    checkpoint(connection);
    return {};
}

async::Awaitable<Result<std::optional<UidRange>>> folder_uid_range(Pool pool, std::string account, std::string folder)
{
    auto job = [&](Connection& c) { return folder_uid_range(c, account, folder); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<std::vector<MessageSummary>>> list_messages(
    Pool pool, std::string account, std::string folder, std::uint32_t limit)
{
    auto job = [&](Connection& c) { return list_messages(c, account, folder, limit); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<std::vector<FolderRow>>> folders_with_unread(Pool pool, std::string account)
{
    auto job = [&](Connection& c) { return folders_with_unread(c, account); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<std::optional<CachedRaw>>> cached_raw(
    Pool pool, std::string account, std::string folder, std::uint32_t uid)
{
    auto job = [&](Connection& c) { return cached_raw(c, account, folder, uid); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<void>> set_unread_flag(
    Pool pool, std::string account, std::string folder, std::uint32_t uid, bool unread)
{
    auto job = [&](Connection& c) { return set_unread_flag(c, account, folder, uid, unread); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<void>> clear_account_cache(Pool pool, std::string account)
{
    auto job = [&](Connection& c) { return clear_without_checkpoint(c, account); };
    auto cleared = co_await pool.run(std::move(job));
    // Copying the freed pages' WAL frames back takes a good part of a second on a big cache and
    // blocks nobody, so the caller does not wait for it.
    if (cleared)
        async::post_blocking([pool] { (void)pool.run_here([](Connection& c) { checkpoint(c); return Result<void> {}; }); });
    co_return cleared;
}

} // namespace qm::db
