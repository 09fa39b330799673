#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "secrets/keyring_backend.hpp"

namespace qm::secrets {

// The key of the task server's API token.
inline constexpr std::string_view kTasksTokenKey = "tasks-api-token";

// Keyring entries of the program live under the service kAppId with the caller's key as user.
// Entries under kLegacyAppId are read once and moved; deleting a key deletes both.
//
// The asynchronous operations run their keyring calls on the blocking pool and keep their own
// copies of the texts. `backend` must outlive the call.
async::Awaitable<Result<std::optional<std::string>>> get_secret(
    std::string key, KeyringBackend& backend = system_keyring());
async::Awaitable<Result<void>> set_secret(std::string key, std::string secret, KeyringBackend& backend = system_keyring());
async::Awaitable<Result<void>> delete_secret(std::string key, KeyringBackend& backend = system_keyring());
// Deletes the key's entry under kAppId only, leaving an earlier one to the move on read; true
// when there was one.
async::Awaitable<Result<bool>> delete_current_secret(std::string key, KeyringBackend& backend = system_keyring());
async::Awaitable<Result<std::optional<std::string>>> get_tasks_token(KeyringBackend& backend = system_keyring());

// The blocking bodies.
Result<std::optional<std::string>> keyring_read_task(KeyringBackend& backend, const std::string& key);
Result<void> keyring_write(KeyringBackend& backend, const std::string& key, const std::string& secret);
Result<void> keyring_delete_task(KeyringBackend& backend, const std::string& key);

} // namespace qm::secrets
