#include "commands/message_reading.hpp"

#include "commands/cache_json.hpp"
#include "core/async/blocking.hpp"
#include "db/queries.hpp"
#include "imap/commands.hpp"
#include "state/app_state.hpp"
#include "sync/account_session.hpp"
#include "sync/prefetch.hpp"
#include "sync/raw_message.hpp"
#include "sync/server_update.hpp"

namespace qm::commands {
namespace {

constexpr const char* kSeen = "\\Seen";

Json optional_text(std::optional<std::string> text)
{
    return text ? Json(std::move(*text)) : Json(nullptr);
}

Json text_list(std::vector<std::string> list)
{
    Json out = Json::array();
    for (auto& text : list)
        out.push_back(std::move(text));
    return out;
}

// Parsing and sanitising take long enough for a large message to keep off the runtime's threads.
async::Awaitable<Result<Json>> view_of(std::uint32_t uid, std::string raw)
{
    auto prepare = [&] { return message::prepare_message_view(uid, raw); };
    QM_CO_TRY(auto prepared, co_await async::run_blocking(std::move(prepare)));
    co_return message_view_json(std::move(prepared));
}

// Fetches a message the cache does not hold. Its \Seen goes through the account's queue of
// changes like every other read mark, so a refused or lost STORE is tried again.
async::Awaitable<Result<std::string>> fetch_from_server(const std::string& account, const std::string& folder, std::uint32_t uid)
{
    QM_CO_TRY(auto session, co_await sync::session_for_account(account));
    auto fetched = co_await sync::fetch_message_from_server(*session, folder, uid);
    (void)co_await imap::logout(*session);
    co_return fetched;
}

} // namespace

Json message_view_json(message::MessageView view)
{
    Json out = Json::object();
    out["uid"] = view.uid;
    out["subject"] = optional_text(std::move(view.subject));
    out["from"] = optional_text(std::move(view.from));
    out["fromAddress"] = optional_text(std::move(view.from_address));
    out["to"] = text_list(std::move(view.to));
    out["cc"] = text_list(std::move(view.cc));
    out["replyTo"] = text_list(std::move(view.reply_to));
    out["date"] = serialize_date(view.date);
    out["messageId"] = optional_text(std::move(view.message_id));
    out["references"] = text_list(std::move(view.references));
    out["quoteText"] = std::move(view.quote_text);
    out["html"] = optional_text(std::move(view.html));
    out["text"] = optional_text(std::move(view.text));
    out["hasRemoteContent"] = view.has_remote_content;
    Json attachments = Json::array();
    for (auto& attachment : view.attachments) {
        Json entry = Json::object();
        entry["name"] = std::move(attachment.name);
        entry["mime"] = std::move(attachment.mime);
        entry["size"] = attachment.size;
        attachments.push_back(std::move(entry));
    }
    out["attachments"] = std::move(attachments);
    return out;
}

async::Awaitable<Result<Json>> peek_message(CommandContext context, MessageRefArgs args)
{
    QM_CO_TRY(auto raw, co_await sync::raw_message(context.state->pool, args.account, args.folder, args.uid));
    co_return co_await view_of(args.uid, std::move(raw));
}

async::Awaitable<Result<Json>> open_message(CommandContext context, MessageRefArgs args)
{
    auto& pool = context.state->pool;
    // Read before the view is built: a message that cannot be parsed still ends up read. A cached
    // message is read and marked in one trip to the pool.
    // The \Seen for the server is queued in the same transaction as the cache write.
    auto read_and_mark = [&](db::Connection& connection) -> Result<std::optional<db::CachedRaw>> {
        QM_TRY(auto transaction, db::Transaction::begin(connection));
        QM_TRY(auto cached, db::cached_raw(connection, args.account, args.folder, args.uid));
        if (cached && cached->raw && cached->unread) {
            QM_TRY_VOID(db::set_unread_flag(connection, args.account, args.folder, args.uid, false));
            QM_TRY_VOID(sync::record_server_update(connection, args.account, args.folder, sync::AddFlag {args.uid, kSeen}));
        }
        QM_TRY_VOID(transaction.commit());
        return cached;
    };
    QM_CO_TRY(auto cached, co_await pool.run(std::move(read_and_mark)));
    std::string raw;
    if (cached && cached->raw) {
        raw = std::move(*cached->raw);
        if (cached->unread)
            sync::send_server_updates(context.app, args.account);
    } else {
        QM_CO_TRY(auto fetched, co_await fetch_from_server(args.account, args.folder, args.uid));
        raw = std::move(fetched);
        auto store_and_mark = [&](db::Connection& connection) -> Result<void> {
            const auto body = sync::describe_raw_message(raw);
            QM_TRY(auto transaction, db::Transaction::begin(connection));
            QM_TRY_VOID(sync::store_raw_message(connection, args.account, args.folder, args.uid, raw, body));
            QM_TRY_VOID(db::set_unread_flag(connection, args.account, args.folder, args.uid, false));
            QM_TRY_VOID(sync::record_server_update(connection, args.account, args.folder, sync::AddFlag {args.uid, kSeen}));
            return transaction.commit();
        };
        QM_CO_TRY_VOID(co_await pool.run(std::move(store_and_mark)));
        sync::send_server_updates(context.app, args.account);
    }
    co_return co_await view_of(args.uid, std::move(raw));
}

} // namespace qm::commands
