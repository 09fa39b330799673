#include "app/setup.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/account_merge.hpp"
#include "app/desktop_entry.hpp"
#include "app/leftover_secrets.hpp"
#include "app/tray.hpp"
#include "core/async/runtime.hpp"
#include "core/paths.hpp"
#include "db/cache.hpp"
#include "db/index_fill.hpp"
#include "notify/announce.hpp"
#include "secrets/keyring.hpp"
#include "settings/accounts.hpp"
#include "sync/message_ids.hpp"
#include "sync/server_update.hpp"
#include "watcher/supervisor.hpp"

namespace qm::app {
namespace {

constexpr std::chrono::milliseconds k_fill_delay {2'000};

} // namespace

void install_seen_write_back()
{
    notify::set_seen_write_back([](const AppHandle& handle, const notify::NotificationTarget& target) {
        sync::send_server_updates(handle, target.account);
    });
}

Result<void> setup_app(const AppHandle& app)
{
    install_seen_write_back();
    QM_TRY_VOID(merge_legacy_accounts());
    QM_TRY(auto accounts, settings::load_accounts());
    std::vector<std::string> emails;
    emails.reserve(accounts.size());
    for (auto& account : accounts)
        emails.push_back(std::move(account.email));

    QM_TRY(auto cache_dir, app_cache_dir());
    // The one place where the main thread waits for the runtime: nothing is served until the
    // cache is open.
    const auto cache_path = cache_dir / "cache.sqlite";
    QM_TRY(auto pool, async::block_on(db::open_cache(cache_path, std::move(emails))));
    app->manage(std::make_shared<AppState>(std::move(pool)));
    // Before any command is served and before the watchers: each account with changes left from
    // the last run has its lock taken now, so no synchronisation reads the server's flags before
    // those changes were offered to it.
    if (auto replayed = sync::replay_server_updates(app); !replayed)
        std::cerr << "could not replay the queued flag changes: " << app_error_display(replayed.error()) << '\n';
    mark_ready();
    watcher::spawn_watcher_supervisor(app);
    // Only after an interrupted save: most starts have nothing noted and never touch the keyring.
    if (pending_secrets_noted())
        async::spawn_detached(remove_leftover_secrets(secrets::system_keyring(), std::cerr));
    // Detached: it ends by itself, and nothing waits for it.
    (void)sync::spawn_backfill(app);

    if (auto installed = install_desktop_entry(); !installed)
        std::cerr << "could not install desktop entry/icon: " << app_error_display(installed.error()) << '\n';
    QM_TRY_VOID(build_tray(app, std::cerr));

    if (!launched_hidden(app->args()))
        app->window().show_main_window();
    // What a migration left for after the window grows with the messages: once the window and its
    // first rows are up. Search is exact meanwhile.
    async::spawn_detached(db::finish_migrations_in_background(cache_path, k_fill_delay));
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

bool launched_hidden(const std::vector<std::string>& args)
{
    return std::ranges::find(args, "--hidden") != args.end();
}

} // namespace qm::app
