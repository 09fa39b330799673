/*
 * Turns a command's JSON arguments into typed structs. Each decode_args specialization with fields
 * reads them through an ArgReader, which keeps the first failure and hands it out in finish, so
 * the order of the reads decides which bad argument is reported. Drafts and upload sources have
 * their own decoders, which accept an object or a positional array and are passed to the reader
 * like the scalar decoders. Their errors surface under the key of the whole argument, with the
 * inner fault in the message.
 */
#include "commands/args.hpp"

#include "core/json/decode.hpp"

namespace qm::commands {

// A set_read call without its uid reads: invalid args `uid` for command `set_read`: missing field
// `uid`.
std::string invalid_args_text(const ArgError& error, std::string_view command)
{
    return "invalid args `" + error.key + "` for command `" + std::string(command) + "`: " + error.message;
}

namespace {

// Reads the arguments one by one; after the first failure every later read is skipped, so the
// error names the first bad argument.
class ArgReader {
public:
    explicit ArgReader(const nlohmann::json& args)
        : m_args(args)
    {
    }

    // Only a key that is absent counts as missing; an explicit null goes to the decoder, which
    // decides whether it fits. After any failure the result is a default T, which finish later
    // discards, so callers can assign it without checking.
    template <class T, class Decode>
    T required(std::string_view key, Decode decode)
    {
        const nlohmann::json* value = find(key);
        if (m_error)
            return T {};
        if (!value) {
            m_error = ArgError {std::string(key), "missing field `" + std::string(key) + "`"};
            return T {};
        }
        return take<T>(key, decode(json::from_nlohmann(*value)));
    }

    // Left out reads as null.
    template <class T, class Decode>
    T nullable(std::string_view key, Decode decode)
    {
        // An absent key and an explicit null reach the decoder as the same null value, so the
        // decoder must accept null for the argument to be optional. A present value of the wrong
        // type is still an error.
        const nlohmann::json* value = find(key);
        if (m_error)
            return T {};
        return take<T>(key, decode(value ? json::from_nlohmann(*value) : json::Value {}));
    }

    std::string string(std::string_view key) { return required<std::string>(key, json::as_string); }
    bool boolean(std::string_view key) { return required<bool>(key, json::as_bool); }
    std::uint32_t u32(std::string_view key) { return required<std::uint32_t>(key, json::as_u32); }
    std::int32_t i32(std::string_view key) { return required<std::int32_t>(key, json::as_i32); }
    std::uint64_t index(std::string_view key) { return required<std::uint64_t>(key, json::as_index); }
    std::vector<std::string> strings(std::string_view key) { return required<std::vector<std::string>>(key, json::as_strings); }
    std::optional<std::string> optional_string(std::string_view key)
    {
        return nullable<std::optional<std::string>>(key, json::as_optional_string);
    }

    // Hands over the value undecoded and can't fail. Left out and explicit null both give null, so
    // the caller can't tell them apart. It does not look at m_error, since finish drops the value
    // after an earlier failure anyway.
    nlohmann::json any(std::string_view key)
    {
        const nlohmann::json* value = find(key);
        return value ? *value : nlohmann::json();
    }

    // Must be the last call on a reader: it moves the error out. The struct passed in may hold
    // default values from skipped reads, and it is returned only when no read failed.
    template <class T>
    ArgsResult<T> finish(T value)
    {
        if (m_error)
            return std::unexpected(std::move(*m_error));
        return value;
    }

private:
    const nlohmann::json* find(std::string_view key) const
    {
        // Arguments that are not an object act as if they had no keys: the first required read
        // then reports its field as missing, while nullable reads see null.
        if (!m_args.is_object())
            return nullptr;
        auto it = m_args.find(key);
        return it == m_args.end() ? nullptr : &*it;
    }

    // Both readers end here. The error text comes from the decoder and the key from the argument,
    // so a fault deep inside a nested value is still filed under the outer key.
    template <class T, class D>
    T take(std::string_view key, D decoded)
    {
        if (!decoded) {
            m_error = ArgError {std::string(key), decoded.error().text()};
            return T {};
        }
        return T(std::move(*decoded));
    }

    // A reference, not a copy: the arguments must outlive the reader. The decode_args functions
    // keep the reader as a local for this reason.
    const nlohmann::json& m_args;
    // Set at most once, because required and nullable return before decoding when it already holds
    // an error.
    std::optional<ArgError> m_error;
};

// Null is a success that holds an empty optional, while a value as_u32 rejects is an error; the
// two layers must not be confused. So null leaves a draft's replyToUid empty, and a string there
// fails the decode.
json::Decoded<std::optional<std::uint32_t>> as_optional_u32(const json::Value& value)
{
    if (value.is_null())
        return std::optional<std::uint32_t>();
    auto number = json::as_u32(value);
    if (!number)
        return std::unexpected(number.error());
    return std::optional<std::uint32_t>(*number);
}

// The same two layers as as_optional_u32: null succeeds with no map, and an empty object is left
// to as_string_map rather than treated as null.
json::Decoded<std::optional<std::map<std::string, std::string>>> as_optional_string_map(const json::Value& value)
{
    if (value.is_null())
        return std::optional<std::map<std::string, std::string>>();
    auto map = json::as_string_map(value);
    if (!map)
        return std::unexpected(map.error());
    return std::optional(std::move(*map));
}

} // namespace

// Both accepted forms share the decode lambda, which maps a field number to a member of the draft.
// The array form takes the number from the position, the object form from the place of the key in
// kFields.
json::Decoded<Draft> deserialize_draft(const json::Value& value)
{
    // The order is the contract: it fixes the positions of the array form and the case numbers
    // below, and the first kRequired entries must be the required ones. A new field needs a change
    // in this list, the switch, the list given to visit_fields and the count in the error text.
    static constexpr std::string_view kFields[] = {"account", "to", "cc", "bcc", "subject", "body", "inReplyTo",
        "references", "replyToUid", "forwardUid", "sourceFolder", "attachments"};
    static constexpr std::size_t kRequired = 6; // account … body; the rest have defaults
    Draft draft;
    auto decode = [&draft](std::size_t field, const json::Value& v) -> json::Decoded<void> {
        switch (field) {
        case 0:
            return assign(json::as_string(v), draft.account);
        case 1:
            return assign(json::as_string(v), draft.to);
        case 2:
            return assign(json::as_string(v), draft.cc);
        case 3:
            return assign(json::as_string(v), draft.bcc);
        case 4:
            return assign(json::as_string(v), draft.subject);
        case 5:
            return assign(json::as_string(v), draft.body);
        case 6:
            return assign(json::as_optional_string(v), draft.in_reply_to);
        case 7:
            return assign(json::as_strings(v), draft.references);
        case 8:
            return assign(as_optional_u32(v), draft.reply_to_uid);
        case 9:
            return assign(as_optional_u32(v), draft.forward_uid);
        case 10: {
            // An explicit null means "INBOX", so it can't be assigned straight to the member. When
            // the field is left out this case does not run and source_folder keeps the default of
            // Draft.
            std::optional<std::string> folder;
            if (auto done = assign(json::as_optional_string(v), folder); !done)
                return done;
            draft.source_folder = folder.value_or("INBOX");
            return {};
        }
        // Field 11, attachments. Both callers keep the number below 12, so nothing else lands
        // here.
        default:
            return assign(json::as_strings(v), draft.attachments);
        }
    };

    // In the array form 6 to 12 values are accepted, and those left off the end keep their
    // defaults. With 7 values the last one is inReplyTo; 5 fail as too short and 13 as too long. A
    // field can't be skipped, only set to a value its decoder takes.
    if (value.is_array()) {
        const std::size_t count = value.items.size();
        if (count < kRequired)
            return std::unexpected(json::DecodeError(
                "invalid length " + std::to_string(count) + ", expected struct Draft with 12 elements", value.end));
        if (count > std::size(kFields))
            return std::unexpected(
                json::DecodeError("invalid length " + std::to_string(count) + ", expected fewer elements in array", value.end));
        for (std::size_t i = 0; i < count; ++i)
            if (auto done = decode(i, value.items[i]); !done)
                return std::unexpected(done.error());
        return draft;
    }

    // Has a slot for every field, since the visitor marks optional ones too, though only the first
    // kRequired are checked afterwards.
    bool seen[std::size(kFields)] = {};
    auto walked = json::visit_fields(value, "struct Draft",
        {kFields[0], kFields[1], kFields[2], kFields[3], kFields[4], kFields[5], kFields[6], kFields[7], kFields[8],
            kFields[9], kFields[10], kFields[11]},
        [&](std::size_t field, const json::Value& v) {
            seen[field] = true;
            return decode(field, v);
        });
    // Errors from the walk win over missing fields: an object with a bad subject and no account
    // reports the subject.
    if (!walked)
        return std::unexpected(walked.error());
    // Goes in the order of kFields, so when several required fields are missing the earliest is
    // named: without "to" and "body" it is "to".
    for (std::size_t i = 0; i < kRequired; ++i)
        if (!seen[i])
            return std::unexpected(json::missing_field(kFields[i], value));
    return draft;
}

namespace {

// [kind, fields…] with the fields in the order of the variant.
json::Decoded<UploadSource> upload_source_from_array(const json::Value& value)
{
    // An empty array has no first item to hold the kind, so it is reported as a missing field, as
    // an object without the key is.
    if (value.items.empty())
        return std::unexpected(json::missing_field("kind", value));
    const json::Value& kind = value.items[0];
    if (!kind.is_string())
        return std::unexpected(json::invalid_type(kind, "variant identifier"));
    // Counts the fields after the kind: ["file", "a.txt"] has 1, ["email", "me", "INBOX", 7, 0]
    // has 4.
    const std::size_t count = value.items.size() - 1;
    // Demands the exact number, unlike the draft's array form, as no field here has a default. It
    // must run before the items are read, because the indexing below relies on it.
    auto check_length = [&](std::size_t wanted, std::string_view expected) -> json::Decoded<void> {
        if (count < wanted)
            return std::unexpected(json::DecodeError(
                "invalid length " + std::to_string(count) + ", expected " + std::string(expected), value.end));
        if (count > wanted)
            return std::unexpected(json::DecodeError(
                "invalid length " + std::to_string(count) + ", expected fewer elements in array", value.end));
        return {};
    };
    if (kind.string == "file") {
        if (auto fits = check_length(1, "struct variant UploadSource::File with 1 element"); !fits)
            return std::unexpected(fits.error());
        UploadFile file;
        if (auto done = assign(json::as_string(value.items[1]), file.path); !done)
            return std::unexpected(done.error());
        return UploadSource(std::move(file));
    }
    if (kind.string == "email") {
        if (auto fits = check_length(4, "struct variant UploadSource::Email with 4 elements"); !fits)
            return std::unexpected(fits.error());
        UploadEmailAttachment email;
        // Each step runs only if the one before succeeded, so done ends up holding the first
        // failure, in field order.
        json::Decoded<void> done = assign(json::as_string(value.items[1]), email.account);
        if (done)
            done = assign(json::as_string(value.items[2]), email.folder);
        if (done)
            done = assign(json::as_u32(value.items[3]), email.uid);
        if (done)
            done = assign(json::as_index(value.items[4]), email.index);
        if (!done)
            return std::unexpected(done.error());
        return UploadSource(std::move(email));
    }
    return std::unexpected(json::unknown_variant(kind.string, {"email", "file"}, kind.end));
}

} // namespace

// The object form has to know the kind before it can choose the fields to read, so it goes over
// the members twice: once for the tag, which may stand anywhere, and once for the fields of that
// variant.
json::Decoded<UploadSource> deserialize_upload_source(const json::Value& value)
{
    if (value.is_array())
        return upload_source_from_array(value);
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "internally tagged enum UploadSource"));
    const json::Member* tag = nullptr;
    // The loop does not stop at the first match, so that a second "kind" is found and refused
    // rather than ignored.
    for (const auto& member : value.members)
        if (member.key == "kind") {
            if (tag)
                return std::unexpected(json::duplicate_field("kind", member));
            tag = &member;
        }
    if (!tag)
        return std::unexpected(json::missing_field("kind", value));
    if (!tag->value.is_string())
        return std::unexpected(json::invalid_type(tag->value, "variant identifier"));

    if (tag->value.string == "file") {
        UploadFile file;
        bool has_path = false;
        // The field number is not needed, as "path" is the only name listed. The flag is set
        // before decoding and records only that the key was present; a bad value fails through
        // walked.
        auto walked = json::visit_fields(value, "struct UploadFile", {"path"}, [&](std::size_t, const json::Value& v) {
            has_path = true;
            return assign(json::as_string(v), file.path);
        });
        if (!walked)
            return std::unexpected(walked.error());
        if (!has_path)
            return std::unexpected(json::missing_field("path", value));
        return UploadSource(std::move(file));
    }
    if (tag->value.string == "email") {
        // The positions match the switch below and, shifted by one for the kind, those of the
        // array form.
        static constexpr std::string_view kFields[] = {"account", "folder", "uid", "index"};
        UploadEmailAttachment email;
        bool seen[4] = {};
        auto walked = json::visit_fields(value, "struct UploadEmailAttachment", {kFields[0], kFields[1], kFields[2], kFields[3]},
            [&](std::size_t field, const json::Value& v) -> json::Decoded<void> {
                seen[field] = true;
                switch (field) {
                case 0:
                    return assign(json::as_string(v), email.account);
                case 1:
                    return assign(json::as_string(v), email.folder);
                case 2:
                    return assign(json::as_u32(v), email.uid);
                default:
                    return assign(json::as_index(v), email.index);
                }
            });
        if (!walked)
            return std::unexpected(walked.error());
        // All four are required. Index 0 is a valid attachment, so a left-out index must be an
        // error and not fall back to the default.
        for (std::size_t i = 0; i < 4; ++i)
            if (!seen[i])
                return std::unexpected(json::missing_field(kFields[i], value));
        return UploadSource(std::move(email));
    }
    return std::unexpected(json::unknown_variant(tag->value.string, {"email", "file"}, tag->value.end));
}

// Does not look at the arguments at all, so a command without arguments accepts any value, even
// one that is not an object.
template <>
ArgsResult<NoArgs> decode_args<NoArgs>(const nlohmann::json&)
{
    return NoArgs {};
}

// The pattern the specializations below follow: one read per member in struct order, then finish.
// Reordering the reads changes which argument is reported: with both absent here, it is "account".
template <>
ArgsResult<AccountFolderArgs> decode_args<AccountFolderArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    AccountFolderArgs out;
    out.account = r.string("account");
    out.folder = r.string("folder");
    return r.finish(std::move(out));
}

template <>
ArgsResult<SetUnreadCountArgs> decode_args<SetUnreadCountArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SetUnreadCountArgs out;
    out.count = r.u32("count");
    return r.finish(out);
}

template <>
ArgsResult<SearchMessagesArgs> decode_args<SearchMessagesArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SearchMessagesArgs out;
    out.query = r.string("query");
    return r.finish(std::move(out));
}

template <>
ArgsResult<FindMessageArgs> decode_args<FindMessageArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    FindMessageArgs out;
    out.message_id = r.string("messageId");
    return r.finish(std::move(out));
}

template <>
ArgsResult<NotificationTargetArgs> decode_args<NotificationTargetArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    NotificationTargetArgs out;
    out.id = r.i32("id");
    return r.finish(out);
}

template <>
ArgsResult<SetReadArgs> decode_args<SetReadArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SetReadArgs out;
    out.account = r.string("account");
    out.folder = r.string("folder");
    out.uid = r.u32("uid");
    out.read = r.boolean("read");
    return r.finish(std::move(out));
}

template <>
ArgsResult<MessageRefArgs> decode_args<MessageRefArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    MessageRefArgs out;
    out.account = r.string("account");
    out.folder = r.string("folder");
    out.uid = r.u32("uid");
    return r.finish(std::move(out));
}

// The uid is read as 32 bits and the index as 64, matching the members they fill.
template <>
ArgsResult<AttachmentRefArgs> decode_args<AttachmentRefArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    AttachmentRefArgs out;
    out.account = r.string("account");
    out.folder = r.string("folder");
    out.uid = r.u32("uid");
    out.index = r.index("index");
    return r.finish(std::move(out));
}

template <>
ArgsResult<DescribeFilesArgs> decode_args<DescribeFilesArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    DescribeFilesArgs out;
    out.paths = r.strings("paths");
    return r.finish(std::move(out));
}

template <>
ArgsResult<SetImageTrustArgs> decode_args<SetImageTrustArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SetImageTrustArgs out;
    out.kind = r.string("kind");
    out.value = r.string("value");
    out.trusted = r.boolean("trusted");
    return r.finish(std::move(out));
}

// The whole draft is one argument. With an empty object as draft the error key is "draft" and the
// message names the missing "account".
template <>
ArgsResult<SendMessageArgs> decode_args<SendMessageArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SendMessageArgs out;
    out.draft = r.required<Draft>("draft", deserialize_draft);
    return r.finish(std::move(out));
}

// A fault inside the account object is reported under "account", and the password is then not
// decoded. A left-out "replaces" decodes like null.
template <>
ArgsResult<SaveAccountArgs> decode_args<SaveAccountArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SaveAccountArgs out;
    out.account = r.required<settings::AccountConfig>("account", settings::deserialize_account_config);
    out.password = r.string("password");
    out.replaces = r.optional_string("replaces");
    return r.finish(std::move(out));
}

template <>
ArgsResult<AccountArgs> decode_args<AccountArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    AccountArgs out;
    out.account = r.string("account");
    return r.finish(std::move(out));
}

template <>
ArgsResult<SetDisplayNameArgs> decode_args<SetDisplayNameArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SetDisplayNameArgs out;
    out.account = r.string("account");
    out.display_name = r.string("displayName");
    return r.finish(std::move(out));
}

template <>
ArgsResult<SetFolderWatchedArgs> decode_args<SetFolderWatchedArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SetFolderWatchedArgs out;
    out.account = r.string("account");
    out.folder = r.string("folder");
    out.watched = r.boolean("watched");
    return r.finish(std::move(out));
}

// With no required argument, even an arguments value that is not an object decodes, as if
// "replaces" were null.
template <>
ArgsResult<GoogleSignInArgs> decode_args<GoogleSignInArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    GoogleSignInArgs out;
    out.replaces = r.optional_string("replaces");
    return r.finish(std::move(out));
}

template <>
ArgsResult<DomainArgs> decode_args<DomainArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    DomainArgs out;
    out.domain = r.string("domain");
    return r.finish(std::move(out));
}

template <>
ArgsResult<DomainConfigArgs> decode_args<DomainConfigArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    DomainConfigArgs out;
    out.domain = r.string("domain");
    out.email = r.string("email");
    return r.finish(std::move(out));
}

// The token may be left out without an error, so whoever uses these arguments must handle an empty
// optional.
template <>
ArgsResult<TasksServerArgs> decode_args<TasksServerArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    TasksServerArgs out;
    out.server_url = r.string("serverUrl");
    out.token = r.optional_string("token");
    return r.finish(std::move(out));
}

template <>
ArgsResult<SetTasksWorkspaceArgs> decode_args<SetTasksWorkspaceArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    SetTasksWorkspaceArgs out;
    out.workspace_id = r.string("workspaceId");
    return r.finish(std::move(out));
}

template <>
ArgsResult<TasksApiArgs> decode_args<TasksApiArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    TasksApiArgs out;
    out.method = r.string("method");
    out.path = r.string("path");
    // Left out or null gives no map. A present value that as_string_map rejects is reported under
    // "query".
    out.query = r.nullable<std::optional<std::map<std::string, std::string>>>("query", as_optional_string_map);
    // Any JSON passes here unchecked, so body can't be the argument that is reported.
    out.body = r.any("body");
    return r.finish(std::move(out));
}

// The source may come in either form that deserialize_upload_source takes; its faults are filed
// under "source", after a bad taskId and before a bad progressId.
template <>
ArgsResult<TasksUploadArgs> decode_args<TasksUploadArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    TasksUploadArgs out;
    out.task_id = r.string("taskId");
    out.source = r.required<UploadSource>("source", deserialize_upload_source);
    out.progress_id = r.string("progressId");
    return r.finish(std::move(out));
}

template <>
ArgsResult<TasksDownloadArgs> decode_args<TasksDownloadArgs>(const nlohmann::json& args)
{
    ArgReader r(args);
    TasksDownloadArgs out;
    out.attachment_id = r.string("attachmentId");
    out.file_name = r.string("fileName");
    out.save = r.boolean("save");
    return r.finish(std::move(out));
}

} // namespace qm::commands
