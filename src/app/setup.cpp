#include "app/setup.hpp"

#include <string>
#include <vector>

#include "app/account_merge.hpp"
#include "app/accounts.hpp"

namespace qm::app {

Result<void> setup_app(const AppHandle& app)
{
    QM_TRY_VOID(merge_legacy_accounts());
    QM_TRY(auto accounts, load_accounts());
    std::vector<std::string> emails;
    emails.reserve(accounts.size());
    for (auto& account : accounts)
        emails.push_back(std::move(account.email));

    app->manage(std::make_shared<AppState>());
    mark_ready();

    if (!launched_hidden(app->args()))
        app->window().show_main_window();
    return {};
}

void on_second_instance(const AppHandle& app) { app->window().show_main_window(); }

} // namespace qm::app
