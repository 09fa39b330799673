#include "imap/fetch_merge.hpp"

#include <algorithm>
#include <unordered_map>

namespace qm::imap {

std::vector<FetchData> merge_fetch_replies(std::vector<FetchData> replies)
{
    // The usual answer has one reply per message in ascending order: nothing to join.
    const bool ascending = std::ranges::adjacent_find(replies, [](const FetchData& a, const FetchData& b) {
        return a.sequence >= b.sequence;
    }) == replies.end();
    if (ascending)
        return replies;
    std::vector<FetchData> out;
    out.reserve(replies.size());
    std::unordered_map<std::uint32_t, std::size_t> index;
    index.reserve(replies.size());
    for (auto& reply : replies) {
        auto [at, fresh] = index.try_emplace(reply.sequence, out.size());
        if (fresh) {
            out.push_back(std::move(reply));
            continue;
        }
        FetchData& merged = out[at->second];
        if (!merged.uid)
            merged.uid = reply.uid;
        if (reply.flags)
            merged.flags = std::move(reply.flags);
        if (!merged.size)
            merged.size = reply.size;
        if (!merged.header)
            merged.header = std::move(reply.header);
        if (!merged.body)
            merged.body = std::move(reply.body);
        if (!merged.envelope)
            merged.envelope = std::move(reply.envelope);
    }
    return out;
}

FlagReply flag_reply(const FetchData& reply)
{
    FlagReply out {reply.sequence, reply.uid, std::nullopt};
    if (reply.flags)
        out.seen = reply.has_flag("\\Seen");
    return out;
}

std::vector<FlagReply> merge_flag_replies(std::vector<FlagReply> replies)
{
    const bool ascending = std::ranges::adjacent_find(replies, [](const FlagReply& a, const FlagReply& b) {
        return a.sequence >= b.sequence;
    }) == replies.end();
    if (ascending)
        return replies;
    std::vector<FlagReply> out;
    out.reserve(replies.size());
    std::unordered_map<std::uint32_t, std::size_t> index;
    index.reserve(replies.size());
    for (const auto& reply : replies) {
        auto [at, fresh] = index.try_emplace(reply.sequence, out.size());
        if (fresh) {
            out.push_back(reply);
            continue;
        }
        FlagReply& merged = out[at->second];
        if (!merged.uid)
            merged.uid = reply.uid;
        if (reply.seen)
            merged.seen = reply.seen;
    }
    return out;
}

} // namespace qm::imap
