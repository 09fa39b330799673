#pragma once

#include <string>
#include <string_view>

namespace qm::net {

// The XOAUTH2 initial response of both mail clients: "user=" email ^A "auth=Bearer " token ^A ^A,
// before Base64.
std::string xoauth2_response(std::string_view email, std::string_view access_token);

} // namespace qm::net
