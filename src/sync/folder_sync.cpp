#include "sync/folder_sync.hpp"

#include <iostream>

#include "imap/commands.hpp"

namespace qm::sync {

namespace {

// Server bytes quoted in a log line, kept to that one line.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

// The prefix of the server's first personal namespace (RFC 2342), such as "INBOX.", or the empty
// text when the server has no NAMESPACE or keeps folders at the top.
async::Awaitable<Result<std::string>> personal_prefix(imap::Session& session)
{
    QM_CO_TRY(auto caps, co_await imap::capabilities(session));
    if (!imap::has_capability(caps, "NAMESPACE"))
        co_return std::string();
    auto answered = co_await session.namespaces();
    if (!answered) {
        // A server that declines to name its namespaces is read as it lists its folders; only a
        // failed exchange (a lost connection, a stray completion) stops the folder list.
        if (answered.error().kind == imap::ClientError::Kind::No || answered.error().kind == imap::ClientError::Kind::Bad)
            co_return std::string();
        co_return std::unexpected(imap::imap_error(std::move(answered.error())));
    }
    auto& namespaces = *answered;
    if (namespaces.unreadable) {
        std::cerr << "folder list: unreadable NAMESPACE answer, folders read without a prefix: "
                  << one_line(*namespaces.unreadable) << '\n';
        co_return std::string();
    }
    if (namespaces.personal.empty())
        co_return std::string();
    auto& first = namespaces.personal.front();
    // A prefix is meant to end with its delimiter; one that does not ("INBOX") would leave the
    // delimiter in front of every path.
    if (!first.prefix.empty() && first.delimiter && !first.delimiter->empty() && !first.prefix.ends_with(*first.delimiter))
        first.prefix += *first.delimiter;
    co_return std::move(first.prefix);
}

} // namespace

async::Awaitable<Result<std::vector<ServerFolder>>> list_server_folders(imap::Session& session)
{
    QM_CO_TRY(auto prefix, co_await personal_prefix(session));
    QM_CO_TRY(auto replies, co_await imap::list_all(session));
    std::vector<ListedFolder> listed;
    listed.reserve(replies.size());
    for (auto& reply : replies)
        listed.push_back({std::move(reply.name), std::move(reply.delimiter), std::move(reply.attributes)});
    co_return arrange_folders(listed, prefix);
}

Result<void> replace_folder_list(db::Connection& connection, const std::string& account, const std::vector<ServerFolder>& folders)
{
    QM_TRY(auto transaction, db::Transaction::begin(connection));
    {
        QM_TRY(auto clear, connection.prepare("DELETE FROM folder WHERE account = ?"));
        QM_TRY_VOID(clear.execute(account));
    }
    for (const auto& folder : folders) {
        QM_TRY(auto insert, connection.prepare(
                                "INSERT INTO folder (account, name, display, role, depth, sort) VALUES (?, ?, ?, ?, ?, ?)"));
        QM_TRY_VOID(insert.execute(account, folder.name, folder.display, folder.role, folder.depth, folder.sort));
    }
    {
        QM_TRY(auto prune, connection.prepare(
                               "DELETE FROM mailbox WHERE account = ? AND name NOT IN (SELECT name FROM folder WHERE account = ?)"));
        QM_TRY_VOID(prune.execute(account, account));
    }
    return transaction.commit();
}

async::Awaitable<Result<void>> sync_folder_list(imap::Session& session, db::Pool pool, std::string account)
{
    QM_CO_TRY(auto folders, co_await list_server_folders(session));
    auto job = [&](db::Connection& c) { return replace_folder_list(c, account, folders); };
    co_return co_await pool.run(std::move(job));
}

} // namespace qm::sync
