/*
 * Loads and saves the account list, a JSON array in "accounts.json", and converts each account
 * between its JSON object and AccountConfig. A load goes from path to text to parsed value to a
 * field-by-field decode and stops at the first failure, so one bad account fails the whole list. A
 * save builds key-ordered JSON and replaces the file in one step. Writers share one process-wide
 * mutex; plain loads take no lock and rely on that replacement.
 */
#include "settings/accounts.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/files.hpp"
#include "core/json/decode.hpp"
#include "core/json/encode.hpp"
#include "core/paths.hpp"

namespace qm::settings {
namespace {

// The position of each name is its AccountField value, and casts go both ways: index 3,
// "imap_port", is ImapPort. Reordering only one of the two lists would put values into the wrong
// fields.
constexpr std::array<std::string_view, 8> kFieldNames = {
    "email", "display_name", "imap_host", "imap_port", "smtp_host", "smtp_port", "watched", "auth"};

// The mutex is not recursive, so a function that holds it must use the _unlocked helpers and not
// save_accounts or update_accounts.
std::mutex& accounts_file_mutex()
{
    static std::mutex mutex;
    return mutex;
}

Result<std::vector<AccountConfig>> load_unlocked()
{
    QM_TRY(auto path, app_config_file("accounts.json"));
    // A file that is not there means no accounts. A path that cannot be examined (a directory
    // without search permission, say) is an error: read as "no accounts", it would start the
    // program without them and prune their cache.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // there either.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::vector<AccountConfig>();
        return std::unexpected(AppError::other(path.string() + ": " + std::strerror(errno)));
    }
    QM_TRY(auto text, read_text_file(path));
    auto accounts = parse_accounts_text(text);
    if (!accounts)
        return std::unexpected(AppError::other(path.string() + ": " + accounts.error().text()));
    // The explicit move hands the list over to the differently typed Result instead of copying
    // every account.
    return std::move(*accounts);
}

Result<void> save_unlocked(const std::vector<AccountConfig>& accounts)
{
    QM_TRY(auto path, app_config_file("accounts.json"));
    QM_TRY_VOID(qm::create_directories(path.parent_path()));
    return write_file_atomic(path, accounts_file_text(accounts));
}

} // namespace

// Scans the names in order and turns the matching index into the enum value, so "smtp_host" at
// index 4 gives SmtpHost. The match is exact, letter case included.
std::optional<AccountField> account_config_field(std::string_view key)
{
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == key)
            return static_cast<AccountField>(i);
    return std::nullopt;
}

// Both accepted shapes go through the same name check; only the reported position differs, the end
// of the string or the end of the object's key.
json::Decoded<AuthKind> deserialize_auth_kind(const json::Value& value)
{
    auto variant = [](const std::string& name, json::Position at) -> json::Decoded<AuthKind> {
        if (name == "password")
            return AuthKind::Password;
        if (name == "google")
            return AuthKind::Google;
        return std::unexpected(json::unknown_variant(name, {"password", "google"}, at));
    };
    if (value.is_string())
        return variant(value.string, value.end);
    if (value.is_object()) {
        // An empty object fails here too, with "invalid length 0", so front() below has a member
        // to return.
        if (value.members.size() != 1)
            return std::unexpected(
                json::DecodeError("invalid length " + std::to_string(value.members.size()) + ", expected map with a single key", value.end));
        const auto& member = value.members.front();
        auto kind = variant(member.key, member.key_end);
        // The name is judged before its value: {"other": 1} reports the unknown variant, not the
        // wrong value type.
        if (!kind)
            return kind;
        if (!member.value.is_null())
            return std::unexpected(json::invalid_type(member.value, "unit variant"));
        return kind;
    }
    return std::unexpected(json::invalid_type(value, "enum AuthKind"));
}

json::Decoded<AccountConfig> deserialize_account_config(const json::Value& value)
{
    AccountConfig account;
    // Set before the walk, so that a "smtp_host" key in the object replaces it. The other defaults
    // are the struct's own initialisers, such as 465 for the SMTP port.
    account.smtp_host = build_endpoints().default_smtp_host;
    // Records which keys were present; afterwards an "imap_port" of 0 could not be told from one
    // left out.
    std::array<bool, kFieldNames.size()> seen {};
    auto walked = json::visit_fields(value, "struct AccountConfig",
        {kFieldNames[0], kFieldNames[1], kFieldNames[2], kFieldNames[3], kFieldNames[4], kFieldNames[5], kFieldNames[6],
            kFieldNames[7]},
        [&](std::size_t index, const json::Value& field) -> json::Decoded<void> {
            seen[index] = true;
            switch (static_cast<AccountField>(index)) {
            case AccountField::Email:
                return assign(json::as_string(field), account.email);
            case AccountField::DisplayName:
                return assign(json::as_string(field), account.display_name);
            case AccountField::ImapHost:
                return assign(json::as_string(field), account.imap_host);
            case AccountField::ImapPort:
                return assign(json::as_u16(field), account.imap_port);
            case AccountField::SmtpHost:
                return assign(json::as_string(field), account.smtp_host);
            case AccountField::SmtpPort:
                return assign(json::as_u16(field), account.smtp_port);
            case AccountField::Watched:
                // Null gives an absent set, the same as leaving the key out, while an empty array
                // gives a present, empty set. The two mean different things to the default folder
                // rule.
                if (field.is_null()) {
                    account.watched.reset();
                    return {};
                }
                {
                    auto set = json::as_string_set(field);
                    if (!set)
                        return std::unexpected(std::move(set).error());
                    account.watched = std::move(*set);
                    return {};
                }
            case AccountField::Auth:
                return assign(deserialize_auth_kind(field), account.auth);
            }
            // Reached only for an index outside the enum, as each case above returns.
            return {};
        });
    if (!walked)
        return std::unexpected(walked.error());
    // Checked in this order, so an object lacking both "email" and "imap_port" is reported for
    // "email".
    for (auto field : {AccountField::Email, AccountField::ImapHost, AccountField::ImapPort})
        if (!seen[static_cast<std::size_t>(field)])
            return std::unexpected(json::missing_field(kFieldNames[static_cast<std::size_t>(field)], value));
    return account;
}

nlohmann::ordered_json account_config_json(const AccountConfig& account)
{
    // The ordered type keeps keys in the order they are added here; the library's plain object
    // type would sort them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["email"] = account.email;
    out["display_name"] = account.display_name;
    out["imap_host"] = account.imap_host;
    out["imap_port"] = account.imap_port;
    out["smtp_host"] = account.smtp_host;
    out["smtp_port"] = account.smtp_port;
    // An absent set leaves the key out, which reads back as absent.
    if (account.watched) {
        // std::set keeps the names in ascending byte order.
        auto watched = nlohmann::ordered_json::array();
        for (const auto& name : *account.watched)
            watched.push_back(name);
        out["watched"] = std::move(watched);
    }
    // These names must stay among those deserialize_auth_kind accepts, or a saved file could not
    // be loaded again.
    out["auth"] = account.auth == AuthKind::Google ? "google" : "password";
    return out;
}

std::string accounts_file_text(const std::vector<AccountConfig>& accounts)
{
    // Made as an array from the start, so that an empty list is still written as an array; a
    // default value would be null, which parse_accounts_text refuses.
    auto list = nlohmann::ordered_json::array();
    for (const auto& account : accounts)
        list.push_back(account_config_json(account));
    return json::dump_pretty(list);
}

json::Decoded<std::vector<AccountConfig>> parse_accounts_text(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_array())
        return std::unexpected(json::invalid_type(*value, "a sequence"));
    std::vector<AccountConfig> accounts;
    accounts.reserve(value->items.size());
    for (const auto& item : value->items) {
        auto account = deserialize_account_config(item);
        if (!account)
            return std::unexpected(account.error());
        accounts.push_back(std::move(*account));
    }
    return accounts;
}

Result<std::filesystem::path> app_config_file(std::string_view name)
{
    auto dir = app_config_dir();
    if (!dir)
        return std::unexpected(AppError::other("no config dir: " + dir.error().text()));
    return *dir / name;
}

Result<std::vector<AccountConfig>> load_accounts() { return load_unlocked(); }

Result<void> save_accounts(const std::vector<AccountConfig>& accounts)
{
    // The lock covers only the write. A caller that loads, edits and then saves can overwrite a
    // change made in between; update_accounts is for that case.
    std::lock_guard lock(accounts_file_mutex());
    return save_unlocked(accounts);
}

Result<AccountConfig> find_account(const std::string& email)
{
    // Reads the file again on each call. A file that does not exist ends as NeedsSetup through the
    // empty list, while an unreadable or malformed one returns the load error.
    QM_TRY(auto accounts, load_accounts());
    for (auto& account : accounts)
        if (account.email == email)
            return std::move(account);
    return std::unexpected(AppError::needs_setup("No account " + email));
}

Result<void> update_accounts(const std::function<Result<void>(std::vector<AccountConfig>&)>& change)
{
    // Held from the load to the end of the save, so the list passed to the callback is still the
    // newest one when it is written.
    std::lock_guard lock(accounts_file_mutex());
    QM_TRY(auto accounts, load_unlocked());
    QM_TRY_VOID(change(accounts));
    return save_unlocked(accounts);
}

} // namespace qm::settings
