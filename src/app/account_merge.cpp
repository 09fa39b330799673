/*
 * Carries the settings of a single earlier account over into the current accounts file. Every
 * earlier file that exists is read and decoded before anything is saved, so an error on the way
 * leaves no accounts file and the next call tries again. Once the save has succeeded, the file's
 * presence ends later calls at their first test.
 */
#include "app/account_merge.hpp"

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/json/decode.hpp"
#include "settings/accounts.hpp"

namespace qm::app {
namespace {

// Asks for the file's metadata without opening it. A file that exists but cannot be read therefore
// counts as present, and the read that follows reports the error.
bool metadata_readable(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Reads and decodes one earlier settings file; a parse error names the file.
template <class T, class Decode>
Result<T> read_legacy(const std::filesystem::path& path, Decode decode)
{
    QM_TRY(auto text, read_text_file(path));
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(AppError::other(path.string() + ": " + value.error().text()));
    auto decoded = decode(*value);
    if (!decoded)
        return std::unexpected(AppError::other(path.string() + ": " + decoded.error().text()));
    return std::move(*decoded);
}

} // namespace

json::Decoded<std::set<std::string>> deserialize_watched_folders(const json::Value& value)
{
    if (value.is_object()) {
        std::set<std::string> folders;
        // The visitor runs for the field when it is there, so {} leaves the set empty and is
        // accepted.
        auto walked = json::visit_fields(value, "struct WatchedFolders", {"folders"},
            [&folders](std::size_t, const json::Value& field) -> json::Decoded<void> {
                auto set = json::as_string_set(field);
                if (!set)
                    return std::unexpected(std::move(set).error());
                folders = std::move(*set);
                return {};
            });
        if (!walked)
            return std::unexpected(walked.error());
        return folders;
    }
    if (value.is_array()) {
        // Has to come before front(), which is undefined on an empty list.
        if (value.items.empty())
            return std::set<std::string>();
        // A list of names: the form of the oldest releases.
        if (value.items.front().is_string())
            return json::as_string_set(value);
        // What remains is the positional form, whose one element is the folder list: [["a","b"]]
        // gives a and b, while [["a"],["b"]] has two elements and is refused.
        if (value.items.size() > 1)
            return std::unexpected(json::DecodeError(
                "invalid length " + std::to_string(value.items.size()) + ", expected struct WatchedFolders with 1 element",
                value.end));
        return json::as_string_set(value.items.front());
    }
    return std::unexpected(json::invalid_type(value, "struct WatchedFolders"));
}

Result<void> merge_legacy_accounts()
{
    QM_TRY(auto accounts_path, settings::app_config_file("accounts.json"));
    // Presence alone decides, whatever the file holds, so accounts already saved are not
    // overwritten by the earlier one.
    if (metadata_readable(accounts_path))
        return {};
    QM_TRY(auto account_path, settings::app_config_file("account.json"));
    if (!metadata_readable(account_path))
        return {};
    QM_TRY(settings::AccountConfig account, read_legacy<settings::AccountConfig>(account_path, settings::deserialize_account_config));

    QM_TRY(auto watched_path, settings::app_config_file("watched.json"));
    if (!metadata_readable(watched_path)) {
        // Clears any watched set that came with account.json, so that watched.json alone decides.
        account.watched.reset();
    } else {
        // A damaged watched.json fails the whole merge; the account is not saved with its folders
        // silently lost.
        QM_TRY(auto folders, read_legacy<std::set<std::string>>(watched_path, deserialize_watched_folders));
        account.watched = std::move(folders);
    }
    return settings::save_accounts({std::move(account)});
}

} // namespace qm::app
