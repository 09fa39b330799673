/*
 * Changes and reads cached messages and folders for one account. Each operation comes twice: the
 * form taking a connection holds the SQL, and the coroutine taking a pool hands that form to
 * pool.run and passes its result on. Only the delete makes two writes, so it alone opens a
 * transaction.
 */
#include "db/message_changes.hpp"

#include "db/pending_changes.hpp"

namespace qm::db {

Result<void> mark_folder_read(Connection& connection, const std::string& account, const std::string& folder)
{
    QM_TRY(auto statement, connection.prepare("UPDATE message SET unread = 0 WHERE account = ? AND mailbox = ?"));
    QM_TRY_VOID(statement.execute(account, folder));
    return {};
}

Result<std::optional<std::string>> cached_folder_role(
    Connection& connection, const std::string& account, const std::string& folder)
{
    QM_TRY(auto statement, connection.prepare("SELECT role FROM folder WHERE account = ? AND name = ? LIMIT 1"));
    // The outer optional tells whether a row was found, the inner one whether its role is NULL;
    // the lines below fold both into one empty result.
    QM_TRY(auto row, statement.query_one<std::optional<std::string>>(
                         [](const Row& r) { return r.get<std::optional<std::string>>(0); }, account, folder));
    if (!row)
        return std::optional<std::string> {};
    return std::move(*row);
}

Result<void> delete_cached_message(
    Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid)
{
    // Message and queued changes go together: an error in either returns before the commit.
    QM_TRY(auto transaction, Transaction::begin(connection));
    {
        // When no row matches, this still succeeds and the queued changes are dropped all the
        // same.
        QM_TRY(auto statement, connection.prepare("DELETE FROM message WHERE account = ? AND mailbox = ? AND uid = ?"));
        QM_TRY_VOID(statement.execute(account, folder, uid));
    }
    // Its queued flag changes would address a message the folder no longer has.
    QM_TRY_VOID(drop_message_changes(connection, account, folder, uid));
    return transaction.commit();
}

async::Awaitable<Result<void>> mark_folder_read(Pool pool, std::string account, std::string folder)
{
    // Capturing by reference works because the parameters are taken by value and live in the
    // coroutine's frame, which lasts until the awaited job is done. The Connection argument
    // selects the blocking overload, not this one.
    auto job = [&](Connection& c) { return mark_folder_read(c, account, folder); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<std::optional<std::string>>> cached_folder_role(Pool pool, std::string account, std::string folder)
{
    auto job = [&](Connection& c) { return cached_folder_role(c, account, folder); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<void>> delete_cached_message(Pool pool, std::string account, std::string folder, std::uint32_t uid)
{
    auto job = [&](Connection& c) { return delete_cached_message(c, account, folder, uid); };
    co_return co_await pool.run(std::move(job));
}

} // namespace qm::db
