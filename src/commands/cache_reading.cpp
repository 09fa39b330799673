/*
 * Answers the page's queries from the local database and hands the rows to the JSON converters.
 * Each coroutine owns its arguments and moves them into the query. Database errors end a command
 * with that error, whereas finding nothing is a normal answer: an empty array for lists, null for
 * a single message.
 */
#include "commands/cache_reading.hpp"

#include "commands/cache_json.hpp"
#include "core/text.hpp"
#include "db/search.hpp"
#include "message/message_id.hpp"
#include "settings/accounts.hpp"
#include "state/app_state.hpp"

namespace qm::commands {

namespace {
// Upper bound on the rows list_cached asks for in one call; search_messages does not pass it.
constexpr std::uint32_t kListLimit = 500;
}

// Runs one query per account, so the rows are grouped by account in the order of the settings. An
// error for one account fails the whole command and drops the rows already gathered.
async::Awaitable<Result<Json>> list_folders(CommandContext context, NoArgs)
{
    QM_CO_TRY(auto accounts, settings::load_accounts());
    Json rows = Json::array();
    for (const auto& account : accounts) {
        QM_CO_TRY(auto folders, co_await db::folders_with_unread(context.state->pool, account.email));
        for (auto& folder : folders)
            rows.push_back(folder_row_to_json(std::move(folder)));
    }
    co_return rows;
}

async::Awaitable<Result<Json>> list_cached(CommandContext context, AccountFolderArgs args)
{
    QM_CO_TRY(auto summaries,
        co_await db::list_messages(context.state->pool, std::move(args.account), std::move(args.folder), kListLimit));
    co_return summaries_to_json(std::move(summaries));
}

async::Awaitable<Result<Json>> search_messages(CommandContext context, SearchMessagesArgs args)
{
    auto words = db::search_words(lower_case(args.query));
    // A query without usable words, such as an empty one, answers an empty array without touching
    // the database.
    if (words.empty())
        co_return Json::array();
    QM_CO_TRY(auto summaries, co_await db::search_messages(context.state->pool, std::move(words)));
    co_return summaries_to_json(std::move(summaries));
}

async::Awaitable<Result<Json>> find_message(CommandContext context, FindMessageArgs args)
{
    auto id = message::normalize_message_id(args.message_id);
    // An ID that can't be normalised is answered like an unknown message, with null and not an
    // error.
    if (!id)
        co_return Json(nullptr);
    QM_CO_TRY(auto summary, co_await db::find_message(context.state->pool, std::move(*id)));
    if (!summary)
        co_return Json(nullptr);
    co_return summary_to_json(std::move(*summary));
}

// Answers null whatever the arguments say.
Result<Json> notification_target(const CommandContext&, NotificationTargetArgs) { return Json(nullptr); }

} // namespace qm::commands
