/*
 * Carries out the page's attachment, file-picking and image-trust commands by joining message
 * parsing, file helpers and dialogs. Saving and opening both start from a stored message named by
 * account, folder and UID, but saving asks the user for a path while opening writes into a
 * directory derived from those three values. Blocking steps are packed into lambdas that own their
 * data and run through run_blocking, after which the coroutine builds the JSON answer. A failing
 * step ends the command with its error, while a cancelled save dialog answers null.
 */
#include "commands/attachment_commands.hpp"

#include "attachments/attachment_files.hpp"
#include "attachments/file_names.hpp"
#include "attachments/local_files.hpp"
#include "attachments/message_attachments.hpp"
#include "core/async/blocking.hpp"
#include "message/image_trust.hpp"
#include "state/app_state.hpp"
#include "sync/raw_message.hpp"

namespace qm::commands {
namespace {

// "{account}-{folder}-{uid}", each part sanitised, within the file system's name limit: the
// folder part gives way first, then the account; the UID always stays whole.
std::string message_dir_name(const std::string& account, const std::string& folder, std::uint32_t uid)
{
    std::string account_part = attachments::sanitize_file_name(account);
    std::string folder_part = attachments::sanitize_file_name(folder);
    const std::string uid_part = std::to_string(uid);
    // The 2 counts the dashes. A 32-bit UID has at most ten digits, so fixed is at most 12;
    // kMaxNameBytes must not be smaller, as the unsigned subtraction below would wrap.
    const std::size_t fixed = uid_part.size() + 2;
    const std::size_t budget = attachments::kMaxNameBytes - fixed;
    if (account_part.size() + folder_part.size() > budget) {
        // With a budget of 20, a 15-byte account and a 10-byte folder, folder_room is 5: the
        // folder is cut to 5 bytes and the account keeps its 15. An account of 20 bytes or more
        // leaves the folder no room and is itself cut to 20.
        const std::size_t folder_room = budget > account_part.size() ? budget - account_part.size() : 0;
        folder_part = std::string(attachments::cut_to_bytes(folder_part, folder_room));
        account_part = std::string(attachments::cut_to_bytes(account_part, budget - folder_part.size()));
    }
    return account_part + "-" + folder_part + "-" + uid_part;
}

} // namespace

async::Awaitable<Result<Json>> save_attachment(CommandContext context, AttachmentRefArgs args)
{
    // The attachment is fetched before the dialog opens because its name is the dialog's
    // suggestion; a failed fetch therefore ends the command without asking anything.
    QM_CO_TRY(auto attachment,
        co_await attachments::attachment_bytes(context.state->pool, args.account, args.folder, args.uid, args.index));
    QM_CO_TRY(auto chosen, co_await attachments::ask_save_path(context.app, attachment.name));
    if (!chosen)
        co_return Json(nullptr);
    // The path is copied because the answer still reads chosen after the write; the bytes are
    // moved, so a large attachment isn't duplicated.
    auto write = [path = *chosen, data = std::move(attachment.data)] { return attachments::write_file(path, data); };
    QM_CO_TRY_VOID(co_await async::run_blocking(std::move(write)));
    co_return Json(chosen->string());
}

async::Awaitable<Result<Json>> open_attachment(CommandContext context, AttachmentRefArgs args)
{
    QM_CO_TRY(auto raw, co_await sync::raw_message(context.state->pool, args.account, args.folder, args.uid));
    // Picked, written and opened in one trip to the blocking pool: the bytes are not handed
    // between threads, and a large attachment waits for one thread instead of two.
    auto pick_write_and_open = [raw = std::move(raw), index = args.index, opener = context.app->opener(),
                                   dir_name = message_dir_name(args.account, args.folder, args.uid)]() -> Result<void> {
        QM_TRY(auto attachment, attachments::attachment_at(raw, index));
        // Sanitised before the check, so that check_open_allowed judges the very name that is
        // written and opened. The check in turn precedes the file steps, so a refused name leaves
        // no file behind.
        std::string name = attachments::sanitize_file_name(attachment.name);
        QM_TRY_VOID(attachments::check_open_allowed(name));
        QM_TRY(auto dir, attachments::attachments_dir(dir_name));
        QM_TRY(auto path, attachments::replace_file_in(dir, name, attachment.data));
        return attachments::open_with_desktop(opener, path);
    };
    QM_CO_TRY_VOID(co_await async::run_blocking(std::move(pick_write_and_open)));
    co_return Json(nullptr);
}

async::Awaitable<Result<Json>> pick_files(CommandContext context, NoArgs)
{
    ports::FileDialogs* dialogs = context.app->file_dialogs();
    if (!dialogs)
        co_return std::unexpected(AppError::other("no file dialogs"));
    auto pick = [dialogs] {
        std::vector<std::string> paths;
        // A dialog that gives no list leaves paths empty, which is answered as an empty selection
        // and not as an error. URIs without a local path are dropped silently.
        if (auto uris = dialogs->open_many("Attach files")) {
            for (const auto& uri : *uris)
                if (auto path = attachments::local_path_from_uri(uri))
                    paths.push_back(path->string());
        }
        return attachments::describe_paths(paths);
    };
    auto infos = co_await async::run_blocking(std::move(pick));
    co_return attachments::file_infos_json(infos);
}

Result<Json> describe_files(const CommandContext&, DescribeFilesArgs args)
{
    // Runs inline, so the time describe_paths takes is spent on the calling thread.
    return attachments::file_infos_json(attachments::describe_paths(args.paths));
}

Result<Json> get_image_trust(const CommandContext&, NoArgs)
{
    QM_TRY(auto trust, message::load_image_trust());
    return message::image_trust_json(trust);
}

Result<Json> set_image_trust(const CommandContext&, SetImageTrustArgs args)
{
    // Answers with the trust lists that the change itself returned, so the page can refresh
    // without a second call to get_image_trust.
    QM_TRY(auto trust, message::change_image_trust(args.kind, args.value, args.trusted));
    return message::image_trust_json(trust);
}

} // namespace qm::commands
