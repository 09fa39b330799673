#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "smtp/reply.hpp"

namespace qm::smtp {

// What an EHLO reply offers (RFC 5321 §4.1.1.1): keywords and their parameters, upper-cased, so
// that every look-up ignores letter case.
struct Capabilities {
    std::map<std::string, std::string, std::less<>> keywords; // keyword -> parameters
    std::set<std::string, std::less<>> auth_mechanisms; // from "AUTH a b" and the older "AUTH=a b"
    bool auth_offered = false;

    bool has(std::string_view keyword) const;
    bool has_mechanism(std::string_view mechanism) const;

    // The first line is the server's greeting name; every further line is one extension.
    static Capabilities from_ehlo(const Reply& reply);
};

// Whether `name` is a domain of letter-digit-hyphen labels (RFC 1035 §2.3.1), at most 253 octets.
bool is_ldh_domain(std::string_view name);

// The name EHLO gives: the machine's host name when it is such a domain, else "[127.0.0.1]".
std::string ehlo_name();

} // namespace qm::smtp
