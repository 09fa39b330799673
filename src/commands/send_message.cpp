#include "commands/send_message.hpp"

#include <span>

#include "attachments/message_attachments.hpp"
#include "compose/compose.hpp"
#include "compose/file_attachments.hpp"
#include "core/async/blocking.hpp"
#include "oauth/credential.hpp"
#include "state/app_state.hpp"
#include "sync/raw_message.hpp"
#include "sync/server_update.hpp"

namespace qm::commands {
namespace {

constexpr const char* kAnswered = "\\Answered";

// The size check and then the files, in the draft's order: a missing path or a total over the
// limit fails before any file is read.
Result<std::vector<attachments::Attachment>> local_attachments(std::span<const std::string> paths)
{
    QM_TRY_VOID(compose::check_attachment_sizes(paths));
    return compose::read_file_attachments(paths);
}

} // namespace

async::Awaitable<Result<void>> send_draft(
    AppHandle app, settings::AccountConfig account, Credential credential, compose::Draft draft, smtp::SmtpOptions options)
{
    std::vector<attachments::Attachment> attachments;
    if (!draft.attachments.empty()) {
        auto load = [&draft] { return local_attachments(draft.attachments); };
        QM_CO_TRY(auto files, co_await async::run_blocking(std::move(load)));
        attachments = std::move(files);
    }
    if (draft.forward_uid) {
        auto state = app->state();
        if (!state)
            co_return std::unexpected(AppError::other("the application state is not registered"));
        QM_CO_TRY(auto raw, co_await sync::raw_message(state->pool, account.email, draft.source_folder, *draft.forward_uid));
        auto parse = [&raw] { return attachments::message_attachments(raw); };
        QM_CO_TRY(auto forwarded, co_await async::run_blocking(std::move(parse)));
        for (auto& attachment : forwarded)
            attachments.push_back(std::move(attachment));
    }

    auto build = [&] { return compose::compose_message(account, draft, attachments); };
    QM_CO_TRY(auto message, co_await async::run_blocking(std::move(build)));
    // The bytes live on in `message`; the attachments are not needed for the exchange.
    attachments = {};

    QM_CO_TRY(auto transport, smtp::build_smtp_transport(account, credential, std::move(options)));
    if (auto sent = co_await transport.send(message); !sent)
        co_return std::unexpected(smtp::smtp_error(account, sent.error()));

    if (draft.reply_to_uid)
        sync::spawn_server_update(app, account.email, draft.source_folder, sync::AddFlag {*draft.reply_to_uid, kAnswered});
    co_return Result<void> {};
}

async::Awaitable<Result<Json>> send_message(CommandContext context, SendMessageArgs args)
{
    QM_CO_TRY(auto account, settings::find_account(args.draft.account));
    QM_CO_TRY(auto credential, co_await oauth::account_credential(account));
    // Named: g++ 12 destroys a defaulted aggregate argument of a co_await expression twice.
    smtp::SmtpOptions options;
    QM_CO_TRY_VOID(co_await send_draft(
        context.app, std::move(account), std::move(credential), std::move(args.draft), std::move(options)));
    co_return Json(nullptr);
}

} // namespace qm::commands
