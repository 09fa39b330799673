#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "autoconfig/discovery_client.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"

namespace qm::autoconfig {

// The mail exchangers of a DNS-over-HTTPS JSON answer, best first: the MX records (type 15) of
// "Answer", sorted stably by preference and then by host bytes, duplicates kept. A body that is
// not such an answer (not strict JSON, another shape, one record without a string "data" or a
// u16 "type", a repeated key) gives an empty list; so do null MX records and records whose data
// has no blank. A preference that cannot be read counts as 65535.
std::vector<std::string> read_mx_answer(std::string_view text);

// Asks the resolver for the MX records of `domain` (checked first) and answers their hosts.
// Failures: the domain check's Other, Other "HTTP client: {}", Network with the client's text,
// Network "DNS lookup failed: {status}" for a status outside 200 to 299.
async::Awaitable<Result<std::vector<std::string>>> lookup_mx(DiscoveryHttp& discovery, std::string domain);

} // namespace qm::autoconfig
