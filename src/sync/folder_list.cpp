#include "sync/folder_list.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"

namespace qm::sync {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool has_attribute(const ListedFolder& folder, std::string_view attribute)
{
    return std::ranges::any_of(folder.attributes, [&](const std::string& a) { return equals_ascii_nocase(a, attribute); });
}

std::optional<std::string> special_use_role(const ListedFolder& folder)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> k_special_use {{
        {"\\Archive", "archive"}, {"\\Drafts", "drafts"}, {"\\Junk", "junk"}, {"\\Sent", "sent"}, {"\\Trash", "trash"},
    }};
    for (const auto& attribute : folder.attributes)
        for (const auto& [name, role] : k_special_use)
            if (equals_ascii_nocase(attribute, name))
                return std::string(role);
    return std::nullopt;
}

std::optional<std::string> role_from_name(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> k_names {{
        {"bin", "trash"}, {"sent", "sent"}, {"spam", "junk"}, {"junk", "junk"}, {"draft", "drafts"},
        {"trash", "trash"}, {"drafts", "drafts"}, {"archive", "archive"}, {"archives", "archive"},
        {"sent mail", "sent"}, {"junk mail", "junk"}, {"sent items", "sent"}, {"junk e-mail", "junk"},
        {"sent messages", "sent"}, {"deleted items", "trash"}, {"deleted messages", "trash"},
    }};
    const std::string lowered = lower_case(name);
    for (const auto& [spelling, role] : k_names)
        if (lowered == spelling)
            return std::string(role);
    return std::nullopt;
}

// Modified UTF-7 writes the digit "/" as ",".
int base64_value(char c) { return c == ',' ? 63 : base64_digit(c); }


// The UTF-8 text of one base64 run (without "&" and "-"), or nothing when it does not decode.
std::optional<std::string> decode_run(std::string_view run)
{
    if (run.size() % 4 == 1)
        return std::nullopt;
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : run) {
        int value = base64_value(c);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    if ((bits & ((1u << count) - 1)) != 0)
        return std::nullopt;

    std::string out;
    const std::size_t units = bytes.size() / 2; // a final odd byte is dropped
    auto unit = [&](std::size_t k) {
        return static_cast<char32_t>((static_cast<unsigned char>(bytes[2 * k]) << 8) | static_cast<unsigned char>(bytes[2 * k + 1]));
    };
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 >= units)
                return std::nullopt;
            char32_t low = unit(k + 1);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// The folder's path: its name after the personal namespace prefix when it starts with it (the
// prefix alone is no path), else the whole name.
std::string_view path_of(std::string_view name, std::string_view prefix)
{
    if (!prefix.empty() && name.size() > prefix.size() && name.starts_with(prefix))
        return name.substr(prefix.size());
    return name;
}

// `path` split at every delimiter (empty pieces kept, a trailing one too); views into `path`.
std::vector<std::string_view> split(std::string_view path, const std::optional<std::string>& delimiter)
{
    std::vector<std::string_view> out;
    if (!delimiter || delimiter->empty()) {
        out.push_back(path);
        return out;
    }
    for (;;) {
        auto at = path.find(*delimiter);
        if (at == std::string_view::npos) {
            out.push_back(path);
            return out;
        }
        out.push_back(path.substr(0, at));
        path.remove_prefix(at + delimiter->size());
    }
}

// The folder's path split into segments; views into `folder.name`.
std::vector<std::string_view> segments(const KeptFolder& folder, std::string_view prefix)
{
    return split(path_of(folder.name, prefix), folder.delimiter);
}

// One segment of a sort key. Keys compare segment by segment, so a folder's whole subtree sorts
// right after it and before any sibling, whatever bytes the sibling's name goes on with. Equal
// segments fall back to LIST order, so two folders that decode and lower-case alike keep their
// children apart.
struct KeyStep {
    bool after_children = false; // opens the group of descendants whose own parent is not kept
    std::string text; // decoded, lower-cased
    std::size_t folder = 0; // the kept folder this segment names, by LIST position
    auto operator<=>(const KeyStep&) const = default; // strings compare as unsigned bytes: code point order
};
// The folder of a segment that names no kept folder: after a kept one of the same text and its subtree.
constexpr std::size_t k_no_folder = std::numeric_limits<std::size_t>::max();

struct Keyed {
    std::uint32_t rank = 10;
    std::vector<KeyStep> key;
    ServerFolder folder;
};

// The name of the ancestor whose path is the first `count` segments (prefix included).
std::string_view ancestor_name(std::string_view name, const std::vector<std::string_view>& parts, std::size_t count)
{
    const auto& last = parts[count - 1];
    return name.substr(0, static_cast<std::size_t>(last.data() + last.size() - name.data()));
}

} // namespace

std::ostream& operator<<(std::ostream& out, const ServerFolder& folder)
{
    return out << "{" << folder.name << ", " << folder.display << ", " << folder.role.value_or("-") << ", depth " << folder.depth
               << ", sort " << folder.sort << "}";
}

std::optional<KeptFolder> guess_folder_role(const ListedFolder& folder, std::string_view prefix)
{
    if (has_attribute(folder, "\\Noselect") || has_attribute(folder, "\\All") || has_attribute(folder, "\\Flagged")
        || has_attribute(folder, "\\Important"))
        return std::nullopt;
    std::optional<std::string> role;
    if (equals_ascii_nocase(folder.name, "inbox"))
        role = "inbox";
    else if (auto special = special_use_role(folder))
        role = std::move(special);
    else
        role = role_from_name(path_of(folder.name, prefix));
    return KeptFolder {folder.name, folder.delimiter, std::move(role)};
}

std::string decode_modified_utf7(std::string_view text)
{
    std::string out;
    for (;;) {
        auto amp = text.find('&');
        if (amp == std::string_view::npos) {
            out.append(text);
            return out;
        }
        out.append(text.substr(0, amp));
        text.remove_prefix(amp);
        auto dash = text.find('-', 1);
        if (dash == std::string_view::npos) {
            out.append(text);
            return out;
        }
        if (dash == 1) {
            out.push_back('&');
        } else if (auto decoded = decode_run(text.substr(1, dash - 1))) {
            out.append(*decoded);
        } else {
            out.append(text.substr(0, dash + 1));
        }
        text.remove_prefix(dash + 1);
    }
}

std::uint32_t role_rank(const std::optional<std::string>& role)
{
    if (!role)
        return 10;
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 6> k_ranks {{
        {"inbox", 0}, {"drafts", 1}, {"sent", 2}, {"archive", 3}, {"junk", 20}, {"trash", 21},
    }};
    for (const auto& [name, rank] : k_ranks)
        if (*role == name)
            return rank;
    return 10;
}

std::vector<ServerFolder> sort_folders(const std::vector<KeptFolder>& kept, std::string_view prefix)
{
    const std::size_t count = kept.size();
    // The first kept folder of each name; servers with thousands of folders ask this per segment.
    std::unordered_map<std::string_view, std::size_t> first_index;
    for (std::size_t i = 0; i < count; ++i)
        first_index.try_emplace(kept[i].name, i);
    // A folder named the prefix alone is read whole, so it is no ancestor of the paths below the prefix.
    auto first_named = [&first_index, prefix](std::string_view name) -> std::optional<std::size_t> {
        if (!prefix.empty() && name == prefix)
            return std::nullopt;
        auto found = first_index.find(name);
        if (found == first_index.end())
            return std::nullopt;
        return found->second;
    };

    // Where each folder hangs: its nearest kept ancestor and how many segments of its path that
    // ancestor covers (none and 0 at the top); an orphan's own parent is not kept.
    struct Place {
        std::vector<std::string_view> parts;
        std::optional<std::size_t> parent;
        std::size_t covered = 0;
        bool orphan = false;
    };
    std::vector<Place> places(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& place = places[i];
        place.parts = segments(kept[i], prefix);
        for (std::size_t k = place.parts.size() - 1; k >= 1 && !place.parent; --k)
            if (auto j = first_named(ancestor_name(kept[i].name, place.parts, k))) {
                place.parent = j;
                place.covered = k;
            }
        place.orphan = place.parts.size() > 1 && place.covered != place.parts.size() - 1;
    }

    // An ancestor's name is a strict prefix of its descendant's, so shorter names are placed first.
    std::vector<std::size_t> by_length(count);
    for (std::size_t i = 0; i < count; ++i)
        by_length[i] = i;
    std::ranges::stable_sort(by_length, {}, [&kept](std::size_t i) { return kept[i].name.size(); });

    std::vector<Keyed> keyed(count);
    for (std::size_t i : by_length) {
        const auto& folder = kept[i];
        const auto& place = places[i];
        auto& entry = keyed[i];
        if (auto top = first_named(ancestor_name(folder.name, place.parts, 1)))
            entry.rank = role_rank(kept[*top].role);

        std::string display;
        if (folder.role == "inbox" && place.parts.size() == 1) {
            display = "Inbox";
        } else {
            for (std::size_t k = place.covered; k < place.parts.size(); ++k) {
                if (k > place.covered)
                    display += '/';
                display += decode_modified_utf7(place.parts[k]);
            }
        }

        // The ancestor's key, then the segments below it; at the top the whole name's segments,
        // so names below the personal namespace prefix keep sorting by their full name.
        std::span<const std::string_view> rest;
        std::vector<std::string_view> whole;
        std::uint32_t depth = 0;
        if (place.parent) {
            entry.key = keyed[*place.parent].key;
            if (place.orphan)
                entry.key.push_back(KeyStep {.after_children = true});
            rest = std::span(place.parts).subspan(place.covered);
            depth = keyed[*place.parent].folder.depth + 1;
        } else {
            whole = split(folder.name, folder.delimiter);
            rest = whole;
        }
        for (std::size_t k = 0; k < rest.size(); ++k)
            entry.key.push_back(KeyStep {false, lower_case(decode_modified_utf7(rest[k])), k + 1 == rest.size() ? i : k_no_folder});
        entry.folder = ServerFolder {folder.name, std::move(display), folder.role, depth, 0};
    }

    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::ranges::stable_sort(order, [&keyed](std::size_t a, std::size_t b) {
        if (keyed[a].rank != keyed[b].rank)
            return keyed[a].rank < keyed[b].rank;
        return keyed[a].key < keyed[b].key;
    });
    std::vector<ServerFolder> out;
    out.reserve(count);
    for (std::size_t i : order) {
        keyed[i].folder.sort = static_cast<std::uint32_t>(out.size());
        out.push_back(std::move(keyed[i].folder));
    }
    return out;
}

std::vector<ServerFolder> arrange_folders(const std::vector<ListedFolder>& listed, std::string_view prefix)
{
    std::vector<KeptFolder> kept;
    for (const auto& folder : listed)
        if (auto entry = guess_folder_role(folder, prefix))
            kept.push_back(std::move(*entry));
    return sort_folders(kept, prefix);
}

} // namespace qm::sync
