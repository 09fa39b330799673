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
#include "notify/announce.hpp"
#include "secrets/keyring.hpp"
#include "settings/accounts.hpp"
#include "sync/message_ids.hpp"
#include "sync/server_update.hpp"
#include "watcher/supervisor.hpp"

namespace qm::app {

void install_seen_write_back()
{
    notify::set_seen_write_back([](const AppHandle& handle, const notify::NotificationTarget& target) {
        sync::spawn_server_update(handle, target.account, target.folder, sync::AddFlag {target.uid, "\\Seen"});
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
    QM_TRY(auto pool, async::block_on(db::open_cache(cache_dir / "cache.sqlite", std::move(emails))));
    app->manage(std::make_shared<AppState>(std::move(pool)));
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
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

bool launched_hidden(const std::vector<std::string>& args)
{
    return std::ranges::find(args, "--hidden") != args.end();
}

} // namespace qm::app
