/*
 * Runs the Google OAuth flow, builds an account configuration from its result and hands that to a
 * replaceable procedure which records it, with the refresh token as the secret to keep and the
 * access token as the login. The procedure sits in one process-wide atomic slot that is read only
 * after the flow has finished, so a change made during the sign-in still takes effect. Each step
 * returns its error at once, so the procedure runs only when both the flow and the loading of the
 * accounts succeeded.
 */
#include "commands/google_sign_in.hpp"

#include "app/account_registry.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

namespace qm::commands {
namespace {

async::Awaitable<Result<void>> registry_missing(
    std::shared_ptr<AppState>, settings::AccountConfig, std::string, std::optional<std::string>, Credential)
{
    co_return std::unexpected(AppError::other("account registry not available"));
}

std::atomic<AddAccount>& add_account_slot()
{
    // Initialised on first use, so a call made during another file's static initialisation still
    // finds app::add_account here.
    static std::atomic<AddAccount> slot {static_cast<AddAccount>(&app::add_account)};
    return slot;
}

} // namespace

// Null is swapped for a function that fails, so the slot never holds null and google_sign_in can
// call what it loads unchecked.
void set_add_account(AddAccount add_account) { add_account_slot().store(add_account ? add_account : &registry_missing); }

SignInAccount sign_in_account(const oauth::SignInResult& result, const std::vector<settings::AccountConfig>& accounts,
    const std::optional<std::string>& replaces, const Endpoints& endpoints)
{
    const settings::AccountConfig* existing = nullptr;
    for (const auto& account : accounts) {
        if (app::same_email_ignoring_case(account.email, result.email)) {
            existing = &account;
            break;
        }
    }
    SignInAccount out;
    out.config.email = result.email;
    out.config.display_name = existing && !existing->display_name.empty() ? existing->display_name : result.name;
    out.config.imap_host = endpoints.google_imap_host;
    out.config.imap_port = 993;
    out.config.smtp_host = endpoints.google_smtp_host;
    out.config.smtp_port = 465;
    out.config.auth = settings::AuthKind::Google;
    // An explicit `replaces` wins even when a stored account matched. Otherwise the stored
    // spelling is passed on, which may differ in case from the one in `result`.
    if (replaces)
        out.replaces = replaces;
    else if (existing)
        out.replaces = existing->email;
    return out;
}

async::Awaitable<Result<Json>> google_sign_in(CommandContext context, GoogleSignInArgs args)
{
    co_return co_await google_sign_in(std::move(context), std::move(args), oauth::default_sign_in_sources());
}

async::Awaitable<Result<Json>> google_sign_in(CommandContext context, GoogleSignInArgs args, oauth::SignInSources sources)
{
    QM_CO_TRY(auto signed_in,
        co_await oauth::google_oauth_flow(context.app->opener(), args.replaces, context.state->sign_in_cancel, sources));
    // From here on a failure drops the refresh token: it is neither stored nor revoked.
    QM_CO_TRY(auto accounts, settings::load_accounts());
    // Comes before the moves below: it copies the e-mail and name out of `signed_in`, which is
    // then emptied piece by piece.
    auto account = sign_in_account(signed_in, accounts, args.replaces, sources.endpoints);
    const AddAccount add_account = add_account_slot().load();
    auto login = Credential::oauth(std::move(signed_in.access_token));
    QM_CO_TRY_VOID(co_await add_account(context.state, std::move(account.config), std::move(signed_in.refresh_token),
        std::move(account.replaces), std::move(login)));
    co_return Json(std::move(signed_in.email));
}

} // namespace qm::commands
