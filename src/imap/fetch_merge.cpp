#include "imap/fetch_merge.hpp"

#include <unordered_map>

namespace qm::imap {

std::vector<FetchData> merge_fetch_replies(std::vector<FetchData> replies)
{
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

} // namespace qm::imap
