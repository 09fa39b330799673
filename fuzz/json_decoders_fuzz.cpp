// Arbitrary text through the strict JSON parser and the decoders built on it: the settings file
// ("accounts.json"), one account object, and every command's arguments.

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "core/json/decode.hpp"
#include "core/json/encode.hpp"
#include "core/json/value.hpp"
#include "fuzz_support.hpp"
#include "settings/accounts.hpp"

using namespace qm;

namespace {

// The fold over the comma operator calls one lambda per type in Args, from left to right, so every
// decoder sees the same document whatever the one before it answered.
template <class... Args>
void decode_all(const nlohmann::json& args)
{
    (
        [&] {
            auto decoded = commands::decode_args<Args>(args);
            // A refusal is also turned into its message, so that the wording code meets the errors
            // arbitrary input produces.
            if (!decoded)
                (void)commands::invalid_args_text(decoded.error(), "command");
        }(),
        ...);
}

// The results are dropped: what is tested is that a value of any kind, such as an object handed to
// as_u16, gets an answer and not a crash.
void decode_value(const json::Value& value)
{
    (void)settings::deserialize_account_config(value);
    (void)settings::deserialize_auth_kind(value);
    (void)commands::deserialize_draft(value);
    (void)commands::deserialize_upload_source(value);
    (void)json::describe(value);
    (void)json::as_strings(value);
    (void)json::as_string_map(value);
    (void)json::as_u16(value);
    (void)json::as_i32(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = fuzz::bytes_of(data, size);

    auto value = json::parse(text);
    if (value) {
        decode_value(*value);
        // These loops go one level down and no further: for {"a":[1]} the object and its array are
        // each passed to decode_value, the 1 inside is not.
        for (const auto& member : value->members)
            decode_value(member.value);
        for (const auto& item : value->items)
            decode_value(item);
    } else {
        (void)value.error().text();
    }

    auto accounts = settings::parse_accounts_text(text);
    if (accounts) {
        // What was read is written back and read again unchanged.
        std::string written = settings::accounts_file_text(*accounts);
        // The comparison is between decoded accounts, not texts, since the input may be spaced or
        // ordered differently from what accounts_file_text writes. The check on has_value() has to
        // come first, as dereferencing a result that holds an error is undefined.
        auto again = settings::parse_accounts_text(written);
        fuzz::check(again.has_value(), "a written accounts file can be read");
        fuzz::check(*again == *accounts, "an accounts file reads back as written");
    } else {
        fuzz::check(!accounts.error().message().empty(), "a decoding error has a message");
    }

    // Command arguments come from the page already parsed.
    auto args = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, nlohmann's parser marks bad text with a discarded value instead
    // of throwing, and there is then no document to decode.
    if (!args.is_discarded()) {
        decode_all<commands::NoArgs, commands::AccountFolderArgs, commands::SetUnreadCountArgs,
            commands::SearchMessagesArgs, commands::FindMessageArgs, commands::NotificationTargetArgs,
            commands::SetReadArgs, commands::MessageRefArgs, commands::AttachmentRefArgs,
            commands::DescribeFilesArgs, commands::SetImageTrustArgs, commands::SendMessageArgs,
            commands::SaveAccountArgs, commands::AccountArgs, commands::SetDisplayNameArgs,
            commands::SetFolderWatchedArgs, commands::GoogleSignInArgs, commands::DomainArgs,
            commands::DomainConfigArgs, commands::TasksServerArgs, commands::SetTasksWorkspaceArgs,
            commands::TasksApiArgs, commands::TasksUploadArgs, commands::TasksDownloadArgs>(args);
        // The same decoders run on a tree converted from nlohmann's, which tests the conversion
        // too and does not depend on json::parse having taken the text.
        decode_value(json::from_nlohmann(args));
        (void)json::dump_compact(nlohmann::ordered_json(args));
    }
    return 0;
}
