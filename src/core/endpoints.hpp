#pragma once

#include <string>

namespace qm {

// Addresses of the outside services and the OAuth client registration. The program uses the
// values fixed by its build (`build_endpoints()`); tests construct their own pointing at stubs.
struct Endpoints {
    std::string google_auth_url;
    std::string google_token_url;
    std::string google_revoke_url;
    std::string google_userinfo_url;
    std::string google_client_id;
    std::string google_client_secret;
};

// The values of the build; lives for the whole process.
const Endpoints& build_endpoints();

} // namespace qm
