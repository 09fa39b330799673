/*
 * Serves one process-wide set of endpoint values: a stored replacement if there is one, otherwise
 * the values compiled in from macros. The choice is made anew on each call of build_endpoints, so
 * a reference taken before a replacement still points at the compiled-in values.
 */
#include "core/endpoints.hpp"

#include <optional>

namespace qm {
namespace {

std::optional<Endpoints>& replaced()
{
    static std::optional<Endpoints> endpoints;
    return endpoints;
}

} // namespace

// A second call assigns over the first replacement in place, which changes what references to it
// show.
void replace_build_endpoints(Endpoints endpoints) { replaced() = std::move(endpoints); }

const Endpoints& build_endpoints()
{
    if (replaced())
        return *replaced();
    static const Endpoints endpoints {
        .default_smtp_host = QM_DEFAULT_SMTP_HOST,
        .google_auth_url = QM_GOOGLE_AUTH_URL,
        .google_token_url = QM_GOOGLE_TOKEN_URL,
        .google_revoke_url = QM_GOOGLE_REVOKE_URL,
        .google_userinfo_url = QM_GOOGLE_USERINFO_URL,
        .google_client_id = QM_GOOGLE_CLIENT_ID,
        .google_client_secret = QM_GOOGLE_CLIENT_SECRET,
        .google_imap_host = QM_GOOGLE_IMAP_HOST,
        .google_smtp_host = QM_GOOGLE_SMTP_HOST,
        .google_mail_scope = QM_GOOGLE_MAIL_SCOPE,
        .default_tasks_url = QM_DEFAULT_TASKS_URL,
        .doh_url = QM_DOH_URL,
        .ispdb_base_url = QM_ISPDB_URL,
    };
    return endpoints;
}

} // namespace qm
