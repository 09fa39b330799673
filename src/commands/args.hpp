#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "compose/draft.hpp"
#include "core/json/value.hpp"
#include "settings/accounts.hpp"
#include "tasks/upload_source.hpp"

namespace qm::commands {

// A command's arguments that could not be decoded: the argument's key and the decoder's message.
struct ArgError {
    std::string key;
    std::string message;

    bool operator==(const ArgError&) const = default;
};

template <class T>
using ArgsResult = std::expected<T, ArgError>;

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_text(const ArgError& error, std::string_view command);

// The shapes of the commands' arguments. Keys are camelCase in the arguments object.

struct NoArgs {
    bool operator==(const NoArgs&) const = default;
};

// list_cached, mark_all_read, sync_folder
struct AccountFolderArgs {
    std::string account;
    std::string folder;
    bool operator==(const AccountFolderArgs&) const = default;
};

// set_unread_count
struct SetUnreadCountArgs {
    std::uint32_t count = 0;
    bool operator==(const SetUnreadCountArgs&) const = default;
};

// search_messages
struct SearchMessagesArgs {
    std::string query;
    bool operator==(const SearchMessagesArgs&) const = default;
};

// find_message
struct FindMessageArgs {
    std::string message_id; // "messageId"
    bool operator==(const FindMessageArgs&) const = default;
};

// notification_target
struct NotificationTargetArgs {
    std::int32_t id = 0;
    bool operator==(const NotificationTargetArgs&) const = default;
};

// set_read
struct SetReadArgs {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    bool read = false;
    bool operator==(const SetReadArgs&) const = default;
};

// delete_message, peek_message, open_message
struct MessageRefArgs {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    bool operator==(const MessageRefArgs&) const = default;
};

// save_attachment, open_attachment
struct AttachmentRefArgs {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    std::uint64_t index = 0; // 0-based among the message's attachments
    bool operator==(const AttachmentRefArgs&) const = default;
};

// describe_files
struct DescribeFilesArgs {
    std::vector<std::string> paths;
    bool operator==(const DescribeFilesArgs&) const = default;
};

// set_image_trust
struct SetImageTrustArgs {
    std::string kind; // "sender" or "domain"; the handler refuses others
    std::string value;
    bool trusted = false;
    bool operator==(const SetImageTrustArgs&) const = default;
};

// The outgoing message of send_message: an object with camelCase keys, or an array of the twelve
// values in the order of the struct.
using Draft = compose::Draft;
json::Decoded<Draft> deserialize_draft(const json::Value& value);

struct SendMessageArgs {
    Draft draft;
    bool operator==(const SendMessageArgs&) const = default;
};

// save_account: `account` uses the keys and rules of the settings file.
struct SaveAccountArgs {
    settings::AccountConfig account;
    std::string password;
    std::optional<std::string> replaces;
    bool operator==(const SaveAccountArgs&) const = default;
};

// sign_out
struct AccountArgs {
    std::string account;
    bool operator==(const AccountArgs&) const = default;
};

// set_display_name
struct SetDisplayNameArgs {
    std::string account;
    std::string display_name; // "displayName"
    bool operator==(const SetDisplayNameArgs&) const = default;
};

// set_folder_watched
struct SetFolderWatchedArgs {
    std::string account;
    std::string folder;
    bool watched = false;
    bool operator==(const SetFolderWatchedArgs&) const = default;
};

// google_sign_in
struct GoogleSignInArgs {
    std::optional<std::string> replaces;
    bool operator==(const GoogleSignInArgs&) const = default;
};

// lookup_mx, lookup_ispdb
struct DomainArgs {
    std::string domain;
    bool operator==(const DomainArgs&) const = default;
};

// lookup_domain_config
struct DomainConfigArgs {
    std::string domain;
    std::string email;
    bool operator==(const DomainConfigArgs&) const = default;
};

// save_tasks_settings, tasks_test_connection
struct TasksServerArgs {
    std::string server_url; // "serverUrl"
    std::optional<std::string> token;
    bool operator==(const TasksServerArgs&) const = default;
};

// set_tasks_workspace
struct SetTasksWorkspaceArgs {
    std::string workspace_id; // "workspaceId"
    bool operator==(const SetTasksWorkspaceArgs&) const = default;
};

// tasks_api
struct TasksApiArgs {
    std::string method;
    std::string path;
    std::optional<std::map<std::string, std::string>> query;
    nlohmann::json body; // any value; null when left out
    bool operator==(const TasksApiArgs&) const = default;
};

// Where an upload's bytes come from: {"kind": "file", "path"} or
// {"kind": "email", "account", "folder", "uid", "index"}.
using tasks::UploadEmailAttachment;
using tasks::UploadFile;
using tasks::UploadSource;
json::Decoded<UploadSource> deserialize_upload_source(const json::Value& value);

// tasks_upload_attachment
struct TasksUploadArgs {
    std::string task_id; // "taskId"
    UploadSource source;
    std::string progress_id; // "progressId"
    bool operator==(const TasksUploadArgs&) const = default;
};

// tasks_download_attachment
struct TasksDownloadArgs {
    std::string attachment_id; // "attachmentId"
    std::string file_name; // "fileName"
    bool save = false;
    bool operator==(const TasksDownloadArgs&) const = default;
};

// Decodes the arguments object of a command. The first argument (in the order of the struct) that
// is missing or of the wrong type is the one reported; unknown keys are ignored.
template <class T>
ArgsResult<T> decode_args(const nlohmann::json& args);

template <>
ArgsResult<NoArgs> decode_args<NoArgs>(const nlohmann::json& args);
template <>
ArgsResult<AccountFolderArgs> decode_args<AccountFolderArgs>(const nlohmann::json& args);
template <>
ArgsResult<SetUnreadCountArgs> decode_args<SetUnreadCountArgs>(const nlohmann::json& args);
template <>
ArgsResult<SearchMessagesArgs> decode_args<SearchMessagesArgs>(const nlohmann::json& args);
template <>
ArgsResult<FindMessageArgs> decode_args<FindMessageArgs>(const nlohmann::json& args);
template <>
ArgsResult<NotificationTargetArgs> decode_args<NotificationTargetArgs>(const nlohmann::json& args);
template <>
ArgsResult<SetReadArgs> decode_args<SetReadArgs>(const nlohmann::json& args);
template <>
ArgsResult<MessageRefArgs> decode_args<MessageRefArgs>(const nlohmann::json& args);
template <>
ArgsResult<AttachmentRefArgs> decode_args<AttachmentRefArgs>(const nlohmann::json& args);
template <>
ArgsResult<DescribeFilesArgs> decode_args<DescribeFilesArgs>(const nlohmann::json& args);
template <>
ArgsResult<SetImageTrustArgs> decode_args<SetImageTrustArgs>(const nlohmann::json& args);
template <>
ArgsResult<SendMessageArgs> decode_args<SendMessageArgs>(const nlohmann::json& args);
template <>
ArgsResult<SaveAccountArgs> decode_args<SaveAccountArgs>(const nlohmann::json& args);
template <>
ArgsResult<AccountArgs> decode_args<AccountArgs>(const nlohmann::json& args);
template <>
ArgsResult<SetDisplayNameArgs> decode_args<SetDisplayNameArgs>(const nlohmann::json& args);
template <>
ArgsResult<SetFolderWatchedArgs> decode_args<SetFolderWatchedArgs>(const nlohmann::json& args);
template <>
ArgsResult<GoogleSignInArgs> decode_args<GoogleSignInArgs>(const nlohmann::json& args);
template <>
ArgsResult<DomainArgs> decode_args<DomainArgs>(const nlohmann::json& args);
template <>
ArgsResult<DomainConfigArgs> decode_args<DomainConfigArgs>(const nlohmann::json& args);
template <>
ArgsResult<TasksServerArgs> decode_args<TasksServerArgs>(const nlohmann::json& args);
template <>
ArgsResult<SetTasksWorkspaceArgs> decode_args<SetTasksWorkspaceArgs>(const nlohmann::json& args);
template <>
ArgsResult<TasksApiArgs> decode_args<TasksApiArgs>(const nlohmann::json& args);
template <>
ArgsResult<TasksUploadArgs> decode_args<TasksUploadArgs>(const nlohmann::json& args);
template <>
ArgsResult<TasksDownloadArgs> decode_args<TasksDownloadArgs>(const nlohmann::json& args);

} // namespace qm::commands
