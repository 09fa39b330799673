/*
 * Keeps a set of keyring keys as a JSON array on disk, so that secrets left behind by an
 * interrupted save can be found at the next start. Noting and dropping each read the whole file,
 * change the set and write it back, which is why their callers hold the registry lock. The
 * clean-up takes that lock itself, compares the set with the account list and writes back the keys
 * whose delete failed. An empty set is stored as no file at all, so the file's presence alone
 * signals work to do.
 */
#include "app/leftover_secrets.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/account_registry.hpp"
#include "core/async/blocking.hpp"
#include "core/files.hpp"
#include "core/json/encode.hpp"
#include "secrets/keyring.hpp"
#include "settings/accounts.hpp"

namespace qm::app {
namespace {

constexpr std::string_view kFileName = "pending-secrets.json";

// The noted keys; none when the file is missing. A file that cannot be read as a list of texts
// is an error, so nothing is removed on its account.
Result<std::set<std::string>> read_noted(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::set<std::string> {};
    QM_TRY(auto text, read_text_file(path));
    // With exceptions turned off, malformed text yields a discarded value, which the next test
    // turns into an error.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array())
        return std::unexpected(AppError::other(path.string() + ": not a list of keys"));
    std::set<std::string> keys;
    for (const auto& key : value) {
        if (!key.is_string())
            return std::unexpected(AppError::other(path.string() + ": not a list of keys"));
        keys.insert(key.get<std::string>());
    }
    return keys;
}

Result<void> write_noted(const std::filesystem::path& path, const std::set<std::string>& keys)
{
    // An empty set removes the file instead of writing "[]", because pending_secrets_noted looks
    // at presence alone. Removing a file that is already missing sets no error.
    if (keys.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec)
            return std::unexpected(AppError::other(path.string() + ": " + ec.message()));
        return {};
    }
    QM_TRY_VOID(qm::create_directories(path.parent_path()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& key : keys)
        list.push_back(key);
    return write_file_atomic(path, json::dump_compact(list));
}

} // namespace

Result<void> note_pending_secrets(const std::vector<std::string>& keys)
{
    QM_TRY(auto path, settings::app_config_file(kFileName));
    QM_TRY(auto noted, read_noted(path));
    // Insertion can only grow the set, so an equal size means nothing is new: {a, b} plus {b}
    // stays at 2 and the file is not rewritten.
    const auto before = noted.size();
    noted.insert(keys.begin(), keys.end());
    if (noted.size() == before)
        return {};
    return write_noted(path, noted);
}

Result<void> drop_pending_secrets(const std::vector<std::string>& keys)
{
    QM_TRY(auto path, settings::app_config_file(kFileName));
    QM_TRY(auto noted, read_noted(path));
    const auto before = noted.size();
    for (const auto& key : keys)
        noted.erase(key);
    if (noted.size() == before)
        return {};
    return write_noted(path, noted);
}

bool pending_secrets_noted()
{
    auto path = settings::app_config_file(kFileName);
    std::error_code ec;
    // A config path that cannot be determined counts as nothing noted.
    return path && std::filesystem::exists(*path, ec);
}

async::Awaitable<void> remove_leftover_secrets(secrets::KeyringBackend& keyring, std::ostream& log)
{
    // Held until the coroutine ends: a key noted by a save between the read and the final write
    // would otherwise be overwritten and lost.
    auto registry = co_await account_registry_lock().lock();
    auto read = []() -> Result<std::pair<std::filesystem::path, std::set<std::string>>> {
        QM_TRY(auto path, settings::app_config_file(kFileName));
        QM_TRY(auto noted, read_noted(path));
        return std::pair {std::move(path), std::move(noted)};
    };
    auto noted = co_await async::run_blocking(std::move(read));
    if (!noted) {
        log << "keyring clean-up: " + app_error_display(noted.error()) + "\n";
        co_return;
    }
    const auto& path = noted->first;
    const auto& keys = noted->second;
    if (keys.empty())
        co_return;
    auto load = [] { return settings::load_accounts(); };
    auto accounts = co_await async::run_blocking(std::move(load));
    // A failed load must not pass for an empty list, since every noted key would then look unnamed
    // and lose its secret.
    if (!accounts) {
        log << "keyring clean-up: " + app_error_display(accounts.error()) + "\n";
        co_return;
    }

    // With a, b and c noted, a named by an account, b failing to delete and c deleted, this ends
    // as {b}.
    std::set<std::string> kept;
    for (const auto& key : keys) {
        const bool named = std::ranges::any_of(*accounts, [&](const settings::AccountConfig& a) { return a.email == key; });
        if (named)
            continue;
        auto removed = co_await secrets::delete_current_secret(key, keyring);
        // Three outcomes: an error keeps the key, true logs the removal, and false drops the key
        // without a line.
        if (!removed) {
            log << "removing the keyring entry of " + key + " failed: " + app_error_display(removed.error()) + "\n";
            kept.insert(key);
        } else if (*removed) {
            log << "removed the keyring entry of " + key + ", which no account names\n";
        }
    }
    // Capturing by reference works because the coroutine frame, which holds both objects, stays
    // suspended until the write has finished.
    auto write = [&] { return write_noted(path, kept); };
    if (auto written = co_await async::run_blocking(std::move(write)); !written)
        log << "keyring clean-up: " + app_error_display(written.error()) + "\n";
}

} // namespace qm::app
