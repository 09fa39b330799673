/*
 * Joins address and token into one string whose \x01 bytes end the fields.
 */
#include "net/xoauth2.hpp"

namespace qm::net {

std::string xoauth2_response(std::string_view email, std::string_view access_token)
{
    std::string out = "user=";
    out += email;
    out += '\x01';
    out += "auth=Bearer ";
    out += access_token;
    out += "\x01\x01";
    return out;
}

} // namespace qm::net
