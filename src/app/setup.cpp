#include "app/setup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/paths.hpp"
#include "db/cache.hpp"

namespace qm::app {

Result<void> setup_app(const AppHandle& app)
{
    // The configured accounts' e-mail addresses in the order of "accounts.json"; the accounts
    // step fills it.
    std::vector<std::string> emails;

    QM_TRY(auto cache_dir, app_cache_dir());
    // The one place where the main thread waits for the runtime: nothing is served until the
    // cache is open.
    // (block_on needs a default-constructible value, which Result<Pool> is not.)
    auto opened = async::block_on([](std::filesystem::path path, std::vector<std::string> emails)
                                      -> async::Awaitable<std::optional<Result<db::Pool>>> {
        co_return co_await db::open_cache(std::move(path), std::move(emails));
    }(cache_dir / "cache.sqlite", emails));
    QM_TRY(auto pool, std::move(*opened));
    app->manage(std::make_shared<AppState>(std::move(pool)));
    mark_ready();

    if (!launched_hidden(app->args()))
        app->window().show_main_window();
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

} // namespace qm::app
