#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/credential.hpp"
#include "core/error.hpp"
#include "secrets/keyring_backend.hpp"
#include "settings/accounts.hpp"
#include "state/app_state.hpp"

namespace qm::app {

// Serialises everything that adds, replaces or removes accounts, from reading "accounts.json" to
// the last keyring and stale mark, so two of them never both pass the duplicate check or overwrite
// each other's keyring entry. Taken before any account lock; process-wide.
async::AsyncMutex& account_registry_lock();

// Proves that an account can log in before it is recorded. Each check connects, logs in with
// `login` and disconnects.
class ServerChecks {
public:
    virtual ~ServerChecks() = default;
    // A refused login is Auth; an unreachable server Network.
    virtual async::Awaitable<Result<void>> imap(settings::AccountConfig config, Credential login) = 0;
    // A refused login is Other, never Auth.
    virtual async::Awaitable<Result<void>> smtp(settings::AccountConfig config, Credential login) = 0;
};

// The checks against the account's real servers.
ServerChecks& live_server_checks();

using AccountsChange = std::function<Result<void>(std::vector<settings::AccountConfig>&)>;
using AccountsUpdater = Result<void> (*)(const AccountsChange& change);

// What add_account uses besides its arguments. What it refers to must outlive every call given
// this value. Trivially destructible, so that coroutines may take it by value.
struct RegistryDeps {
    secrets::KeyringBackend& keyring;
    ServerChecks& checks;
    // The read-change-write of "accounts.json".
    AccountsUpdater update_accounts = &settings::update_accounts;
};

// The process's keyring, the live checks and the real settings file.
RegistryDeps default_registry_deps();

// Records `config` as a new account, or in place of the account whose e-mail is exactly
// `replaces`, after both server checks passed with `login`; `secret` is what the keyring keeps
// under config.email. E-mails that differ only in ASCII letter case are duplicates, refused with
// Other "{} is already added." before any server is contacted.
//
// Replacing never loses the working account: the new secret and the file are written before the
// old secret is deleted, and every failure before the file is written leaves the old account
// listed with its secret. Once the file is written the call succeeds: a failing delete of the old
// secret is written to standard error. Takes account_registry_lock() for the whole call, so the
// caller must not hold it.
async::Awaitable<Result<void>> add_account(std::shared_ptr<AppState> state, settings::AccountConfig config,
    std::string secret, std::optional<std::string> replaces, Credential login, RegistryDeps deps);
async::Awaitable<Result<void>> add_account(std::shared_ptr<AppState> state, settings::AccountConfig config,
    std::string secret, std::optional<std::string> replaces, Credential login);

// Gives the account with exactly this e-mail the name trimmed of Unicode White_Space; changes
// nothing but "accounts.json". NeedsSetup "No account {}" when there is none.
Result<void> set_display_name(const std::string& account, std::string_view display_name);

// Equal ignoring ASCII letter case.
bool same_email_ignoring_case(std::string_view a, std::string_view b);

} // namespace qm::app
