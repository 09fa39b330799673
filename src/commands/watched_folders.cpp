#include "commands/watched_folders.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "app/account_registry.hpp"
#include "db/queries.hpp"
#include "state/app_state.hpp"
#include "watcher/supervisor.hpp"

namespace qm::commands {

async::Awaitable<Result<Json>> get_watched_folders(CommandContext context, NoArgs)
{
    QM_CO_TRY(auto accounts, settings::load_accounts());
    // A later account with the same e-mail replaces the earlier one's entry.
    std::map<std::string, std::vector<std::string>> lists;
    for (auto& account : accounts) {
        QM_CO_TRY(auto rows, co_await db::folders_with_unread(context.state->pool, account.email));
        std::vector<std::string> list {"INBOX"};
        for (auto& name : watcher::select_watch_targets(account, std::move(rows)))
            list.push_back(name);
        lists[account.email] = std::move(list);
    }
    Json out = Json::object();
    for (auto& [email, list] : lists)
        out[email] = std::move(list);
    co_return out;
}

async::Awaitable<Result<Json>> set_folder_watched(CommandContext context, SetFolderWatchedArgs args)
{
    if (args.folder == "INBOX")
        co_return Json(nullptr);

    // The cache is read first so that the change itself runs on a freshly read list without
    // waiting: two quick toggles then never write over each other. Its failure is reported only
    // once the account is known to exist.
    auto cached = co_await db::folders_with_unread(context.state->pool, args.account);
    app::AccountsChange change = [&](std::vector<settings::AccountConfig>& accounts) -> Result<void> {
        auto it = std::ranges::find(accounts, args.account, &settings::AccountConfig::email);
        if (it == accounts.end())
            return std::unexpected(AppError::needs_setup("No account " + args.account));
        if (!cached)
            return std::unexpected(cached.error());
        auto watched = watcher::select_watch_targets(*it, *cached);
        if (args.watched)
            watched.insert(args.folder);
        else
            watched.erase(args.folder);
        it->watched = std::move(watched);
        return {};
    };
    QM_CO_TRY_VOID(settings::update_accounts(change));
    context.state->watchers_changed.notify_one();
    co_return Json(nullptr);
}

} // namespace qm::commands
