/*
 * Joins the FETCH replies of one command so that each message appears once, for full replies and
 * for the small flag form alike. A flag reply comes either from quick_flag_reply, which reads the
 * plain text directly, or from flag_reply, which reduces a parsed response. Both merges key on the
 * sequence number, because a reply may lack the UID. No state outlives a call.
 */
#include "imap/fetch_merge.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace qm::imap {

std::vector<FetchData> merge_fetch_replies(std::vector<FetchData> replies)
{
    // The usual answer has one reply per message in ascending order: nothing to join.
    const bool ascending = std::ranges::adjacent_find(replies, [](const FetchData& a, const FetchData& b) {
        // Equal neighbours count as a break too, so a list that passes is strictly ascending and
        // holds no duplicates. Sequences 1, 2, 5 are returned untouched, while 2, 1, 2 go through
        // the join and come out as 2, 1.
        return a.sequence >= b.sequence;
    }) == replies.end();
    if (ascending)
        return replies;
    std::vector<FetchData> out;
    out.reserve(replies.size());
    std::unordered_map<std::uint32_t, std::size_t> index;
    index.reserve(replies.size());
    for (auto& reply : replies) {
        // The size before the push is the position the new entry will take. Positions are stored
        // rather than pointers, so they hold however the vector grows.
        auto [at, fresh] = index.try_emplace(reply.sequence, out.size());
        if (fresh) {
            out.push_back(std::move(reply));
            continue;
        }
        FetchData& merged = out[at->second];
        if (!merged.uid)
            merged.uid = reply.uid;
        // FLAGS is the exception to first one wins: a later reply shows the newer state.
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
    // Without FLAGS, seen stays none instead of false, so that a merge does not take a missing
    // item for an unread message.
    if (reply.flags)
        out.seen = reply.has_flag("\\Seen");
    return out;
}

namespace {

// What the full parser's atoms may hold: everything up to a delimiter or a control character.
bool atom_char(char c)
{
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control characters.
    return c != ' ' && c != '(' && c != ')' && c != '[' && c != ']' && c != '{' && c != '"'
        && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
}

// Advances pos past the digits only on success. No digits, or a value above 4294967295, gives
// none.
std::optional<std::uint32_t> number_at(std::string_view text, std::size_t& pos)
{
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + pos)
        return std::nullopt;
    pos = static_cast<std::size_t>(end - text.data());
    return value;
}

} // namespace

// Reads left to right and gives up at the first deviation. For "* 12 FETCH (UID 7 FLAGS (\Seen))",
// pos is 4 after the sequence, 12 after the opening parenthesis, 17 after the UID and 31 after the
// flag list, where the last parenthesis ends the text.
std::optional<FlagReply> quick_flag_reply(std::string_view framed)
{
    if (!framed.starts_with("* "))
        return std::nullopt;
    std::size_t pos = 2;
    auto sequence = number_at(framed, pos);
    if (!sequence || framed.substr(pos, 8) != " FETCH (")
        return std::nullopt;
    pos += 8;
    FlagReply out {*sequence, std::nullopt, std::nullopt};
    const std::size_t size = framed.size();
    for (bool first = true;; first = false) {
        if (pos >= size)
            return std::nullopt;
        // The closing parenthesis must be the last character, so the text has to come without its
        // CRLF.
        if (framed[pos] == ')')
            return pos + 1 == size ? std::optional(out) : std::nullopt;
        // Every item but the first needs one space before it; the increment steps over that space.
        if (!first && framed[pos++] != ' ')
            return std::nullopt;
        if (framed.substr(pos, 4) == "UID ") {
            pos += 4;
            auto uid = number_at(framed, pos);
            if (!uid)
                return std::nullopt;
            out.uid = uid;
        } else if (framed.substr(pos, 7) == "FLAGS (") {
            pos += 7;
            // An empty list, FLAGS (), therefore gives false, which differs from a reply with no
            // FLAGS at all.
            bool seen = false;
            for (bool first_flag = true;; first_flag = false) {
                if (pos >= size)
                    return std::nullopt;
                if (framed[pos] == ')') {
                    ++pos;
                    break;
                }
                if (!first_flag && framed[pos++] != ' ')
                    return std::nullopt;
                const std::size_t start = pos;
                while (pos < size && atom_char(framed[pos]))
                    ++pos;
                // No atom here means a doubled or trailing space, or a character an atom cannot
                // hold.
                if (pos == start)
                    return std::nullopt;
                seen = seen || equals_ignore_case(framed.substr(start, pos - start), "\\Seen");
            }
            out.seen = seen;
        } else {
            return std::nullopt;
        }
    }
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
        // A reply without FLAGS leaves the state found so far: true followed by none stays true,
        // and true followed by false becomes false.
        if (reply.seen)
            merged.seen = reply.seen;
    }
    return out;
}

} // namespace qm::imap
