#pragma once

#include <vector>

#include "imap/response.hpp"

namespace qm::imap {

// The FETCH responses of one command, one per message: a server may split a message's items over
// several responses or add unsolicited ones (RFC 3501 §7.4.2), so responses with the same
// sequence number are joined, in the order each message first appeared. For each item the first
// response that carries it counts, except FLAGS, where the last one is the newest state.
std::vector<FetchData> merge_fetch_replies(std::vector<FetchData> replies);

} // namespace qm::imap
