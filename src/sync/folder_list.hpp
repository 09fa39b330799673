#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sync {

// One folder as it goes into the cache's folder list.
struct ServerFolder {
    std::string name; // the server's raw name (still modified UTF-7)
    std::string display; // last path segment, decoded; "Inbox" for the inbox
    std::optional<std::string> role; // inbox, drafts, sent, archive, junk, trash
    std::uint32_t depth = 0; // path segments minus one
    std::uint32_t sort = 0; // position in the sorted list

    bool operator==(const ServerFolder&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ServerFolder& folder);

// One LIST response as the folder list needs it.
struct ListedFolder {
    std::string name;
    std::optional<std::string> delimiter; // absent for NIL
    std::vector<std::string> attributes; // in the server's order, as written (e.g. "\\Noselect")

    bool operator==(const ListedFolder&) const = default;
};

// A listed folder that is kept, with its role.
struct KeptFolder {
    std::string name;
    std::optional<std::string> delimiter;
    std::optional<std::string> role;

    bool operator==(const KeptFolder&) const = default;
};

// Absent for a folder that cannot be opened (\Noselect) or only mirrors others (\All, \Flagged,
// \Important); otherwise its role from the name INBOX, the first special-use attribute
// (RFC 6154) or the whole name's well-known spellings, read without the personal namespace
// prefix `prefix` when it starts with it (so "INBOX.Trash" under "INBOX." is Trash).
std::optional<KeptFolder> guess_folder_role(const ListedFolder& folder, std::string_view prefix = {});

// Folder names in IMAP's modified UTF-7 (RFC 3501 §5.1.3), decoded; a run that does not decode
// stays as written.
std::string decode_modified_utf7(std::string_view text);

// The order of the tree: inbox 0, drafts 1, sent 2, archive 3, junk 20, trash 21, others 10.
std::uint32_t role_rank(const std::optional<std::string>& role);

// The kept folders, in LIST order, turned into the displayed list: each sorts with its top-level
// ancestor's rank, then by its decoded lower-cased name compared segment by segment, so that a
// folder's children follow it directly ("Work/Clients" before "Work 2023"); equal names keep LIST
// order. The list is numbered from 0. A name
// that starts with the personal namespace prefix `prefix` has its path read after it: under
// "INBOX." the folder INBOX.Projects.2026 has the top-level ancestor INBOX.Projects and depth 1.
// A folder whose parent is not kept (\Noselect, or not listed) goes after the other children of
// its nearest kept ancestor, one level below it, and shows the missing segments in its display
// ("Projects/2026"), so that it never appears under a folder that is not its parent.
std::vector<ServerFolder> sort_folders(const std::vector<KeptFolder>& kept, std::string_view prefix = {});

// guess_folder_role over the LIST responses, then sort_folders.
std::vector<ServerFolder> arrange_folders(const std::vector<ListedFolder>& listed, std::string_view prefix = {});

} // namespace qm::sync
