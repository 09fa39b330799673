#include "app/setup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/account_merge.hpp"
#include "app/accounts.hpp"
#include "core/async/runtime.hpp"
#include "core/paths.hpp"
#include "db/cache.hpp"

namespace qm::app {

Result<void> setup_app(const AppHandle& app)
{
    QM_TRY_VOID(merge_legacy_accounts());
    QM_TRY(auto accounts, load_accounts());
    std::vector<std::string> emails;
    emails.reserve(accounts.size());
    for (auto& account : accounts)
        emails.push_back(std::move(account.email));

    QM_TRY(auto cache_dir, app_cache_dir());
    // The one place where the main thread waits for the runtime: nothing is served until the
    // cache is open. (block_on needs a default-constructible value, which Result<Pool> is not.)
    auto opened = async::block_on([](std::filesystem::path path, std::vector<std::string> emails)
                                      -> async::Awaitable<std::optional<Result<db::Pool>>> {
        co_return co_await db::open_cache(std::move(path), std::move(emails));
    }(cache_dir / "cache.sqlite", std::move(emails)));
    QM_TRY(auto pool, std::move(*opened));
    app->manage(std::make_shared<AppState>(std::move(pool)));
    mark_ready();

    if (!launched_hidden(app->args()))
        app->window().show_main_window();
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

} // namespace qm::app
