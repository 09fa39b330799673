#include "smtp/client.hpp"
#include "smtp/error.hpp"
#include "app/account_registry.hpp"

#include <iostream>

#include "app/leftover_secrets.hpp"
#include "core/async/blocking.hpp"
#include "core/text.hpp"
#include "db/queries.hpp"
#include "imap/commands.hpp"
#include "secrets/keyring.hpp"
#include "sync/account_session.hpp"

namespace qm::app {
namespace {

class LiveServerChecks final : public ServerChecks {
public:
    async::Awaitable<Result<void>> imap(settings::AccountConfig config, Credential login) override
    {
        QM_CO_TRY(auto session, co_await sync::connect_imap(std::move(config), std::move(login)));
        // The login is what was to be shown; a failing LOGOUT does not undo it.
        (void)co_await imap::logout(*session);
        co_return Result<void> {};
    }

    async::Awaitable<Result<void>> smtp(settings::AccountConfig config, Credential login) override
    {
        QM_CO_TRY(auto transport, smtp::build_smtp_transport(config, login));
        auto checked = co_await transport.check();
        if (!checked)
            co_return std::unexpected(smtp::smtp_error(config, checked.error()));
        co_return Result<void> {};
    }
};

char ascii_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The position of the account that `replaces` names (the first with exactly that e-mail), after
// refusing any other account that duplicates `email`.
Result<std::optional<std::size_t>> placement(
    const std::vector<settings::AccountConfig>& accounts, const std::string& email, const std::optional<std::string>& replaces)
{
    std::optional<std::size_t> old;
    if (replaces) {
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].email == *replaces) {
                old = i;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (i != old && same_email_ignoring_case(accounts[i].email, email))
            return std::unexpected(AppError::other(email + " is already added."));
    }
    return old;
}

} // namespace

async::AsyncMutex& account_registry_lock()
{
    static async::AsyncMutex lock;
    return lock;
}

ServerChecks& live_server_checks()
{
    static LiveServerChecks checks;
    return checks;
}

RegistryDeps default_registry_deps() { return {secrets::system_keyring(), live_server_checks()}; }

bool same_email_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_fold(a[i]) != ascii_fold(b[i]))
            return false;
    return true;
}

async::Awaitable<Result<void>> add_account(std::shared_ptr<AppState> state, settings::AccountConfig config,
    std::string secret, std::optional<std::string> replaces, Credential login, RegistryDeps deps)
{
    auto registry = co_await account_registry_lock().lock();

    QM_CO_TRY(auto accounts, settings::load_accounts());
    QM_CO_TRY(auto old_index, placement(accounts, config.email, replaces));
    std::optional<settings::AccountConfig> old;
    if (old_index)
        old = accounts[*old_index];

    QM_CO_TRY_VOID(co_await deps.checks.imap(config, login));
    // Only the connection and the login are judged, not what the server answers afterwards.
    QM_CO_TRY_VOID(co_await deps.checks.smtp(config, login));

    // Rows from another account or another server must not show under the new one. The old
    // account's lock waits for a synchronisation of it that is running. Its watchers are logged in
    // to the old server: they are stopped first, and none starts again until the file names the
    // new account, or they would write the old server's rows into the cleared cache. The lock is
    // kept until the file is written, so a sync_folder of the account that starts meanwhile waits
    // and then logs in with the settings the file holds by then, not with the old server's.
    std::unique_ptr<AppState::WatcherHold> watchers;
    async::AsyncMutex::Guard old_held;
    if (old && (old->email != config.email || old->imap_host != config.imap_host)) {
        auto lock = state->account_lock(old->email);
        old_held = co_await lock->lock();
        watchers = state->hold_watchers(old->email);
        for (const auto& task : watchers->tasks())
            task.abort();
        for (const auto& task : watchers->tasks())
            co_await task.join();
        QM_CO_TRY_VOID(co_await db::clear_account_cache(state->pool, old->email));
    }

    // A save killed from here on could leave a secret for no account; the next start removes it.
    std::vector<std::string> at_risk;
    if (!old || old->email != config.email) {
        at_risk.push_back(config.email);
        if (old)
            at_risk.push_back(old->email);
    }
    if (!at_risk.empty()) {
        auto note = [&] { return note_pending_secrets(at_risk); };
        QM_CO_TRY_VOID(co_await async::run_blocking(std::move(note)));
    }

    QM_CO_TRY_VOID(co_await secrets::set_secret(config.email, secret, deps.keyring));

    // Evaluated again on the list as it is now, so that a change made meanwhile (a watched
    // folder, a display name, a removal) is kept rather than overwritten.
    std::optional<std::string> replaced_email;
    AccountsChange change = [&](std::vector<settings::AccountConfig>& current) -> Result<void> {
        replaced_email.reset();
        QM_TRY(auto index, placement(current, config.email, replaces));
        if (!index) {
            current.push_back(config);
            return {};
        }
        auto& slot = current[*index];
        auto entry = config;
        if (slot.email == entry.email && slot.imap_host == entry.imap_host)
            entry.watched = slot.watched;
        replaced_email = slot.email;
        slot = std::move(entry);
        return {};
    };
    auto updated = deps.update_accounts(change);
    // Before the lock goes: a write-back session logged in with the old settings must not take
    // the changes made from now on.
    state->change_drains.account_saved(config.email);
    if (old)
        state->change_drains.account_saved(old->email);
    // Released whatever the outcome: the supervisor restarts the stopped watchers, for the
    // account the file now holds.
    old_held.release();
    watchers.reset();
    QM_CO_TRY_VOID(std::move(updated));

    // Only now that the file no longer names it does the old e-mail lose its secret, and marking
    // it stale lets the supervisor clear whatever its watchers wrote since the cache was cleared.
    // The account is replaced by now, so a secret left behind is reported, not the answer: a
    // failure here would send the user to save an account that is already saved.
    std::vector<std::string> settled {config.email};
    if (replaced_email && *replaced_email != config.email) {
        if (auto deleted = co_await secrets::delete_secret(*replaced_email, deps.keyring); !deleted)
            std::cerr << "deleting the keyring entry of " + *replaced_email + " failed: " + app_error_display(deleted.error())
                    + "\n";
        else
            settled.push_back(*replaced_email);
        state->mark_stale(*replaced_email);
    }
    // A key left noted is only looked at again by the next start, which keeps what the file names.
    if (!at_risk.empty()) {
        auto drop = [&] { return drop_pending_secrets(settled); };
        (void)co_await async::run_blocking(std::move(drop));
    }
    state->mark_stale(config.email);
    co_return Result<void> {};
}

async::Awaitable<Result<void>> add_account(std::shared_ptr<AppState> state, settings::AccountConfig config,
    std::string secret, std::optional<std::string> replaces, Credential login)
{
    // Named: a temporary inside the co_await would be destroyed twice by GCC 12.
    auto deps = default_registry_deps();
    co_return co_await add_account(
        std::move(state), std::move(config), std::move(secret), std::move(replaces), std::move(login), deps);
}

Result<void> set_display_name(const std::string& account, std::string_view display_name)
{
    const std::string name(trim_white_space(display_name));
    AccountsChange change = [&](std::vector<settings::AccountConfig>& accounts) -> Result<void> {
        for (auto& entry : accounts) {
            if (entry.email == account) {
                entry.display_name = name;
                return {};
            }
        }
        return std::unexpected(AppError::needs_setup("No account " + account));
    };
    return settings::update_accounts(change);
}

} // namespace qm::app
