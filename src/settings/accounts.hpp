#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace qm::settings {

// How an account logs in: the keyring holds its password, or a Google refresh token.
enum class AuthKind { Password, Google };

// One mail account as stored in "accounts.json". The e-mail is the account's key everywhere.
struct AccountConfig {
    std::string email;
    std::string display_name;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string smtp_host;
    std::uint16_t smtp_port = 465;
    // Folders watched besides INBOX: when present (even empty) exactly these; when absent, the
    // default rule applies.
    std::optional<std::set<std::string>> watched;
    AuthKind auth = AuthKind::Password;

    bool operator==(const AccountConfig&) const = default;
};

// The fields of an account object, in their written order.
enum class AccountField { Email, DisplayName, ImapHost, ImapPort, SmtpHost, SmtpPort, Watched, Auth };

// The field an object key names; any other key is ignored by the decoder.
std::optional<AccountField> account_config_field(std::string_view key);

// "password" or "google", or an object {"google": null} with one key naming the variant.
json::Decoded<AuthKind> deserialize_auth_kind(const json::Value& value);

// The read form of one account object: required "email", "imap_host", "imap_port"; every known key
// at most once; unknown keys ignored. Left-out fields take their defaults.
json::Decoded<AccountConfig> deserialize_account_config(const json::Value& value);

// The write form of one account (also the shape list_accounts answers with): every key in order,
// "watched" only when the account has a watched set.
nlohmann::ordered_json account_config_json(const AccountConfig& account);

// The whole text of "accounts.json" for a list: pretty-printed, no newline at the end.
std::string accounts_file_text(const std::vector<AccountConfig>& accounts);

// Parses the text of "accounts.json"; errors are the decoder's, with line and column.
json::Decoded<std::vector<AccountConfig>> parse_accounts_text(std::string_view text);

// A file in the application's config directory. Other "no config dir: {}" when the directory
// cannot be resolved.
Result<std::filesystem::path> app_config_file(std::string_view name);

// The account list in file order; empty when "accounts.json" does not exist (nothing is created).
// Errors are Other: "{path}: {system's text}" when the path cannot be examined (a directory
// without permission), the system's text for a read error, "{path}: {decoder's message}" for a
// parse error.
Result<std::vector<AccountConfig>> load_accounts();

// Writes the whole list, creating the config directory when needed. The file is replaced in one
// step, so readers see the old or the new list and a failed write leaves the old file.
Result<void> save_accounts(const std::vector<AccountConfig>& accounts);

// The first account whose e-mail equals `email` byte for byte; NeedsSetup "No account {}" when
// there is none.
Result<AccountConfig> find_account(const std::string& email);

// A read-change-write of "accounts.json" under one process-wide lock, so that two writers never
// lose each other's change. `change` edits the loaded list; when it fails, nothing is written and
// its error is returned. Keep `change` short: it holds every other writer up. It must not call
// save_accounts or update_accounts itself.
Result<void> update_accounts(const std::function<Result<void>(std::vector<AccountConfig>&)>& change);

} // namespace qm::settings
