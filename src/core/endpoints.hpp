#pragma once

#include <string>
#include <vector>

namespace qm {

// Hosts and values fixed when the program is built (CMake cache variables): the addresses of the
// outside services, the OAuth client registration and the default SMTP host. The shipped program
// has no run-time override; tests construct their own pointing at stubs.
struct Endpoints {
    // The SMTP host an account gets when its settings name none.
    std::string default_smtp_host;
    std::string google_auth_url;
    std::string google_token_url;
    std::string google_revoke_url;
    std::string google_userinfo_url;
    std::string google_client_id;
    std::string google_client_secret;
    // The provider's mail servers, which a Google account reaches at ports 993 and 465.
    std::string google_imap_host;
    std::string google_smtp_host;
    // The full-mail-access scope that a sign-in must be granted.
    std::string google_mail_scope;
    // The task server a fresh installation points at: an https address of scheme and host only.
    std::string default_tasks_url;
    // A DNS-over-HTTPS resolver's JSON endpoint (path "/dns-query").
    std::string doh_url;
    // The ISP configuration database, ending in "/v1.1/"; the domain follows directly.
    std::string ispdb_base_url;
    // libcurl CURLOPT_CONNECT_TO entries for the discovery requests. Empty in the build's value;
    // tests fill it so that named hosts reach loopback stubs with TLS checks still on.
    std::vector<std::string> connect_to;
};

// The values this build was configured with; lives for the whole process.
const Endpoints& build_endpoints();

// Puts test values in place of the build's for the rest of the process. Only test programs call
// it, once, before anything reads the values; the shipped program has no way to reach it.
void replace_build_endpoints(Endpoints endpoints);

} // namespace qm
