#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "imap/response.hpp"

namespace qm::imap {

// The FETCH responses of one command, one per message: a server may split a message's items over
// several responses or add unsolicited ones (RFC 3501 §7.4.2), so responses with the same
// sequence number are joined, in the order each message first appeared. For each item the first
// response that carries it counts, except FLAGS, where the last one is the newest state.
std::vector<FetchData> merge_fetch_replies(std::vector<FetchData> replies);

// What a `(UID FLAGS)` fetch says of one message, small enough to hold for a large folder.
struct FlagReply {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<bool> seen; // none when the reply carried no FLAGS
    bool operator==(const FlagReply&) const = default;
};

FlagReply flag_reply(const FetchData& reply);

// The FlagReply of a framed response of the plain form a server sends for `(UID FLAGS)`:
// "* N FETCH (UID u FLAGS (f ...))", items in any order, single spaces, atoms as flags. None for
// any other response, which then takes the full parser; where both read a response, they agree.
std::optional<FlagReply> quick_flag_reply(std::string_view framed);

// merge_fetch_replies for flag replies: the first UID and the last FLAGS of each message count.
std::vector<FlagReply> merge_flag_replies(std::vector<FlagReply> replies);

} // namespace qm::imap
