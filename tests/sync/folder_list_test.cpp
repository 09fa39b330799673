/*
 * Checks the pure functions behind the folder list, without a server: decoding of modified UTF-7
 * names, the choice of a folder's role, and the arrangement of a listing into display order. Fixed
 * tables cover the first two. For the arrangement, listed() builds the server's entries and
 * expect_list() compares the whole result row by row, taking the expected sort value from each
 * row's position. A seeded random test then checks the parent and child rule on generated trees,
 * working out each ancestor from the names alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "sync/folder_list.hpp"

namespace qm::sync {
namespace {

using Attrs = std::vector<std::string>;

// The defaults describe a plain selectable folder in a "/" hierarchy. A delimiter of nullopt
// stands for a server that reports none, which differs from an empty string in type but not in the
// expected result.
ListedFolder listed(std::string name, Attrs attributes = {}, std::optional<std::string> delimiter = "/")
{
    return ListedFolder {std::move(name), std::move(delimiter), std::move(attributes)};
}

// name, display, role, depth (sort is the position in the list).
struct Expected {
    // The name as the server sent it, still encoded; parents are found by comparing these raw
    // names.
    std::string name;
    // The decoded part below the nearest kept ancestor. Levels missing in between are joined with
    // "/" whatever the server's delimiter: A.D.X.Y below A.D shows as "X/Y".
    std::string display;
    std::optional<std::string> role;
    // Counts kept ancestors, not delimiters: A.B.C has depth 1 when A is listed and A.B is not.
    std::uint32_t depth;
};

// The size check returns before the loop if the lengths differ, so got[i] stays in range. Sort is
// compared with the index, which also demands values that run from 0 without gaps.
void expect_list(const std::vector<ServerFolder>& got, const std::vector<Expected>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i], (ServerFolder {want[i].name, want[i].display, want[i].role, want[i].depth, static_cast<std::uint32_t>(i)}));
    }
}

TEST(ModifiedUtf7, DecodesRunsAndKeepsWhatDoesNotDecode)
{
    // Each base64 character carries six bits, and the bits left after whole bytes must be zero.
    // "APw" is 000000 001111 110000: sixteen bits give U+00FC and the last two are 00. "AP9" gives
    // U+00FF with 01 left over, so the text stays as it was. Input that does not decode is
    // expected back unchanged, never as an error.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Entw&APw-rfe", "Entw\u00fcrfe"},
        {"&-", "&"},
        {"a&-b&-", "a&b&"},
        {"&A-", "&A-"}, // one character: not a whole byte
        {"&AP8-", "\u00ff"},
        {"&AP9-", "&AP9-"}, // leftover bits not zero
        {"&AP=-", "&AP=-"},
        {"&A*8-", "&A*8-"},
        {"tail&", "tail&"},
        {"x&APw", "x&APw"},
        {"&ZeVnLIqe-", "\u65e5\u672c\u8a9e"},
        {"&2D3cAQ-", "\U0001F401"}, // a surrogate pair
        {"&2D0-x", "&2D0-x"}, // an unpaired high surrogate
        {"&3gE-", "&3gE-"}, // an unpaired low surrogate
        {"&AGH,-", "a"}, // the odd final byte is dropped ("," stands for "/")
        {"&AC8-", "/"},
        {"&AC,-", "&AC,-"},
        {"&APw-&APw-", "\u00fc\u00fc"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(decode_modified_utf7(in), out) << in;
}

TEST(FolderRoles, FromInboxSpecialUseAndNames)
{
    // The cases fix the precedence: the name INBOX in any letter case beats an attribute, and an
    // attribute beats the name table. Attributes and table names are compared without regard to
    // case.
    const std::pair<ListedFolder, std::optional<std::string>> cases[] = {
        {listed("INBOX"), "inbox"},
        {listed("iNbOx", {"\\Trash"}), "inbox"},
        {listed("Inbox2"), std::nullopt},
        {listed("Stuff", {"\\HasNoChildren", "\\Junk", "\\Trash"}), "junk"},
        {listed("Stuff", {"\\sent"}), "sent"},
        {listed("Papierkorb", {"\\Trash"}), "trash"},
        {listed("Bin"), "trash"},
        {listed("SENT ITEMS"), "sent"},
        {listed("Deleted Messages"), "trash"},
        {listed("Junk E-mail"), "junk"},
        {listed("Archives"), "archive"},
        {listed("Draft"), "drafts"},
        {listed("Work/Sent"), std::nullopt}, // the table compares the whole name
        {listed("Entw&APw-rfe"), std::nullopt},
    };
    for (const auto& [folder, role] : cases) {
        // Two levels of optional: an empty result means the folder is dropped from the list, while
        // a result whose role is empty means it is kept as an ordinary folder.
        auto kept = guess_folder_role(folder);
        ASSERT_TRUE(kept) << folder.name;
        EXPECT_EQ(kept->role, role) << folder.name;
    }
    // Each of these drops the folder, whatever its letter case, and \Noselect does so even next to
    // an attribute that would give a role.
    for (auto attributes : {Attrs {"\\Noselect", "\\Sent"}, Attrs {"\\NoSelect"}, Attrs {"\\All"}, Attrs {"\\Flagged"},
             Attrs {"\\IMPORTANT"}, Attrs {"\\HasChildren", "\\important"}})
        EXPECT_EQ(guess_folder_role(listed("X", attributes)), std::nullopt) << attributes.front();
}

TEST(FolderList, RolesDecideTheOrderThenTheLowerCasedName)
{
    // Twelve entries give ten rows: the \Noselect level and its \All child are dropped. Ordinary
    // folders stand between Archive and Junk.
    expect_list(arrange_folders({listed("Trash"), listed("zeta"), listed("Junk"), listed("INBOX"), listed("Archive"),
                    listed("Alpha"), listed("Sent"), listed("Drafts"), listed("[Gmail]", {"\\Noselect"}),
                    listed("[Gmail]/All Mail", {"\\All"}), listed("Entw&APw-rfe"), listed("Ente")}),
        {{"INBOX", "Inbox", "inbox", 0}, {"Drafts", "Drafts", "drafts", 0}, {"Sent", "Sent", "sent", 0},
            {"Archive", "Archive", "archive", 0}, {"Alpha", "Alpha", std::nullopt, 0}, {"Ente", "Ente", std::nullopt, 0},
            {"Entw&APw-rfe", "Entw\u00fcrfe", std::nullopt, 0}, {"zeta", "zeta", std::nullopt, 0},
            {"Junk", "Junk", "junk", 0}, {"Trash", "Trash", "trash", 0}});
}

// Rank comes from the top-level ancestor, not from the folder's own role: Parent/Sent has the role
// "sent" but stays among the ordinary folders, before Zed. "Parent/a/" ends in a delimiter, so its
// last segment is empty, and the display keeps that trailing slash.
TEST(FolderList, ChildrenSortWithTheirTopLevelAncestor)
{
    // INBOX-style hierarchies: children of INBOX rank with it and get no role from their names.
    expect_list(arrange_folders({listed("INBOX.Trash", {}, "."), listed("INBOX", {}, "."), listed("INBOX.Sent", {}, "."),
                    listed("Other", {}, "."), listed("INBOX.Sent.2024", {}, ".")}),
        {{"INBOX", "Inbox", "inbox", 0}, {"INBOX.Sent", "Sent", std::nullopt, 1}, {"INBOX.Sent.2024", "2024", std::nullopt, 2},
            {"INBOX.Trash", "Trash", std::nullopt, 1}, {"Other", "Other", std::nullopt, 0}});

    // A child of a dropped \Noselect folder ranks 10 and keeps its own role, at the top with its
    // path shown; a child of Trash ranks 21.
    expect_list(arrange_folders({listed("Trash"), listed("Trash/old"), listed("Parent", {"\\Noselect"}),
                    listed("Parent/Sent", {"\\Sent"}), listed("INBOX"), listed("Zed"), listed("Parent/a/")}),
        {{"INBOX", "Inbox", "inbox", 0}, {"Parent/a/", "Parent/a/", std::nullopt, 0}, {"Parent/Sent", "Parent/Sent", "sent", 0},
            {"Zed", "Zed", std::nullopt, 0}, {"Trash", "Trash", "trash", 0}, {"Trash/old", "old", std::nullopt, 1}});

    // No delimiter, or an empty one: the whole name is one segment.
    expect_list(arrange_folders({listed("a/b", {}, std::nullopt), listed("a/c", {}, "")}),
        {{"a/b", "a/b", std::nullopt, 0}, {"a/c", "a/c", std::nullopt, 0}});
}

// Children are listed ahead of their parents here, so the result cannot lean on the input order.
// Gone.Deep.Box has no kept ancestor at all: it moves to the top with its full path as display,
// and its own child still hangs one level below it.
TEST(FolderList, AFolderWhoseParentIsMissingHangsBelowItsNearestKeptAncestor)
{
    // A.B is \Noselect and A.D.X is not listed: A.B.C goes after all of A's other children, A.D.X.Y
    // after A.D's, each one level below that ancestor; A.B.C.D is an ordinary child of A.B.C.
    expect_list(arrange_folders({listed("A.B.C.D", {}, "."), listed("A.B.C", {}, "."), listed("A.B", {"\\Noselect"}, "."),
                    listed("A", {}, "."), listed("A.D.X.Y", {}, "."), listed("A.D", {}, "."), listed("A.D.Z", {}, "."),
                    listed("A.E", {}, "."), listed("Gone.Deep.Box", {}, "."), listed("Gone.Deep.Box.In", {}, "."),
                    listed("B", {}, ".")}),
        {{"A", "A", std::nullopt, 0}, {"A.D", "D", std::nullopt, 1}, {"A.D.Z", "Z", std::nullopt, 2},
            {"A.D.X.Y", "X/Y", std::nullopt, 2}, {"A.E", "E", std::nullopt, 1}, {"A.B.C", "B/C", std::nullopt, 1},
            {"A.B.C.D", "D", std::nullopt, 2}, {"B", "B", std::nullopt, 0}, {"Gone.Deep.Box", "Gone/Deep/Box", std::nullopt, 0},
            {"Gone.Deep.Box.In", "In", std::nullopt, 1}});
}

// Sorting whole names as strings would put "Work 2023" (space, 0x20) before "Work/Clients" ("/",
// 0x2F) and so part Work from its child. The order therefore has to be decided segment by segment.
// In the last list "&AEI-ox/z" reads as "Box/z", yet it is no child of Box, because parents are
// matched on the raw name.
TEST(FolderList, AFolderIsFollowedByItsOwnChildrenBeforeAnyLongerSibling)
{
    // Space, "-" and "(" sort below the delimiter byte; the children still come first.
    expect_list(arrange_folders({listed("Work 2023"), listed("Work/Clients"), listed("Work"), listed("Work(old)/x")}),
        {{"Work", "Work", std::nullopt, 0}, {"Work/Clients", "Clients", std::nullopt, 1}, {"Work 2023", "Work 2023", std::nullopt, 0},
            {"Work(old)/x", "Work(old)/x", std::nullopt, 0}});
    // The same with a prefix and ".": "-" is 0x2D and "." is 0x2E, so INBOX.Work-old would
    // otherwise come between INBOX.Work and INBOX.Work.A.
    expect_list(arrange_folders({listed("INBOX", {}, "."), listed("INBOX.Work", {}, "."), listed("INBOX.Work-old", {}, "."),
                    listed("INBOX.Work.A", {}, ".")},
                    "INBOX."),
        {{"INBOX", "Inbox", "inbox", 0}, {"INBOX.Work", "Work", std::nullopt, 0}, {"INBOX.Work.A", "A", std::nullopt, 1},
            {"INBOX.Work-old", "Work-old", std::nullopt, 0}});

    // Below a folder whose parent is missing (A.B is not listed): A.B.C keeps its child before A.B.C-old.
    expect_list(arrange_folders({listed("A", {}, "."), listed("A.B.C-old", {}, "."), listed("A.B.C.D", {}, "."), listed("A.B.C", {}, "."),
                    listed("A.Z", {}, ".")}),
        {{"A", "A", std::nullopt, 0}, {"A.Z", "Z", std::nullopt, 1}, {"A.B.C", "B/C", std::nullopt, 1}, {"A.B.C.D", "D", std::nullopt, 2},
            {"A.B.C-old", "B/C-old", std::nullopt, 1}});

    // Two folders that read alike each keep their own children.
    expect_list(arrange_folders({listed("Box"), listed("box/x"), listed("box"), listed("Box/y"), listed("&AEI-ox/z")}),
        {{"Box", "Box", std::nullopt, 0}, {"Box/y", "y", std::nullopt, 1}, {"box", "box", std::nullopt, 0},
            {"box/x", "x", std::nullopt, 1}, {"&AEI-ox/z", "Box/z", std::nullopt, 0}});
}

TEST(FolderList, EveryFolderFollowsItsNearestKeptAncestorInRandomTrees)
{
    // Segments that read alike or extend one another with bytes on either side of the delimiters.
    const std::vector<std::string> pieces = {"a", "A", "a b", "a-", "a,", "a(", "a~", "&AGE-", "b", "", "Trash", "Sent", "\xc3\xa4"};
    // The fixed seed repeats the same rounds on each run with a given standard library. The
    // shuffle below may draw differently in another library, so a failing round number need not
    // carry over.
    std::mt19937 rng(20261217);
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    for (int round = 0; round < 400; ++round) {
        const std::string delimiter = pick(2) == 0 ? "." : "/";
        const std::string prefix = pick(3) == 0 ? "INBOX" + delimiter : "";
        std::vector<ListedFolder> list;
        std::set<std::string> names;
        // A list with a prefix always holds INBOX, and about half of the others do.
        if (!prefix.empty() || pick(2) == 0)
            list.push_back(listed("INBOX", {}, delimiter)), names.insert("INBOX");
        const std::size_t count = 1 + pick(30);
        for (std::size_t n = 0; n < count; ++n) {
            std::string name = prefix;
            const std::size_t depth = 1 + pick(4);
            // Joins one to four pieces. The empty piece produces doubled and trailing delimiters,
            // and as the only segment it leaves the prefix alone, or an empty name when there is
            // no prefix.
            for (std::size_t k = 0; k < depth; ++k)
                name += (k > 0 ? delimiter : "") + pieces[pick(pieces.size())];
            // Rows are told apart by name below, so a repeated name is skipped and the list can
            // end up shorter than `count`.
            if (!names.insert(name).second)
                continue;
            // Parents can thus be missing in two ways: dropped as \Noselect, or never generated.
            list.push_back(listed(name, pick(6) == 0 ? Attrs {"\\Noselect"} : Attrs {}, delimiter));
        }
        std::ranges::shuffle(list, rng);

        const auto rows = arrange_folders(list, prefix);
        // Taken from the result, so a dropped folder does not count as an ancestor.
        std::set<std::string> kept;
        for (const auto& row : rows)
            kept.insert(row.name);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The nearest kept ancestor, from the name's segments below the prefix.
            const std::string& name = rows[i].name;
            // Where the name's own segments begin: 6 for "INBOX.a.b" with the prefix "INBOX.". A
            // name outside the prefix, or equal to it, is read whole from 0.
            const std::size_t start = name.size() > prefix.size() && name.starts_with(prefix) ? prefix.size() : 0;
            std::optional<std::string> ancestor;
            // Cuts the name at each delimiter from the right and stops at the first kept one:
            // A.D.X is tried as A.D, then as A. A delimiter before `start` ends the search, so
            // INBOX is no parent of INBOX.a under the prefix. The test for 0 is needed because at
            // - 1 would wrap to npos and start again from the end. The folder named like the
            // prefix itself is passed over as well.
            for (auto at = name.rfind(delimiter); at != std::string::npos && at >= start && !ancestor;
                 at = at == 0 ? std::string::npos : name.rfind(delimiter, at - 1))
                if ((prefix.empty() || name.substr(0, at) != prefix) && kept.contains(name.substr(0, at)))
                    ancestor = name.substr(0, at);
            SCOPED_TRACE("round " + std::to_string(round) + ": " + name);
            if (!ancestor) {
                EXPECT_EQ(rows[i].depth, 0u);
                continue;
            }
            // Must come before the loop below, where depth - 1 would wrap for a depth of 0.
            ASSERT_GT(rows[i].depth, 0u);
            std::size_t j = i;
            // In a list where children follow their parent, the closest earlier row one level up
            // is the parent. With depths 0, 1, 2, 1 and i = 3, j goes down to 1, and rows[0] is
            // the parent. Reaching j = 0 means that no such row exists.
            while (j > 0 && rows[j - 1].depth != rows[i].depth - 1)
                --j;
            ASSERT_GT(j, 0u);
            EXPECT_EQ(rows[j - 1].name, *ancestor);
        }
    }
}

TEST(FolderList, NamesAreReadBelowThePersonalNamespacePrefix)
{
    const std::vector<ListedFolder> dotted = {listed("INBOX", {"\\HasChildren"}, "."), listed("INBOX.Projects", {"\\Noselect"}, "."),
        listed("INBOX.Projects.2026", {}, "."), listed("INBOX.Old Mail", {}, "."), listed("INBOX.Notification", {}, "."),
        listed("INBOX.Sent", {}, "."), listed("INBOX.Trash", {}, "."), listed("INBOX.Junk", {}, "."),
        listed("INBOX.Drafts", {}, "."), listed("INBOX.Archive.2025", {}, "."), listed("INBOX.Archive", {}, "."),
        listed("INBOX.Papierkorb", {"\\Trash"}, "."), listed("INBOX.inbox", {}, "."), listed("Shared.Trash", {}, ".")};
    // With the prefix removed, INBOX.Sent is read as "Sent" and gets its role at depth 0.
    // INBOX.inbox gets none, as only the full name INBOX is the inbox, and Shared.Trash lies
    // outside the prefix, so its whole name is compared.
    expect_list(arrange_folders(dotted, "INBOX."),
        {{"INBOX", "Inbox", "inbox", 0}, {"INBOX.Drafts", "Drafts", "drafts", 0}, {"INBOX.Sent", "Sent", "sent", 0},
            {"INBOX.Archive", "Archive", "archive", 0}, {"INBOX.Archive.2025", "2025", std::nullopt, 1},
            {"INBOX.inbox", "inbox", std::nullopt, 0}, {"INBOX.Notification", "Notification", std::nullopt, 0},
            {"INBOX.Old Mail", "Old Mail", std::nullopt, 0}, {"INBOX.Projects.2026", "Projects/2026", std::nullopt, 0},
            {"Shared.Trash", "Shared/Trash", std::nullopt, 0}, {"INBOX.Junk", "Junk", "junk", 0},
            {"INBOX.Papierkorb", "Papierkorb", "trash", 0}, {"INBOX.Trash", "Trash", "trash", 0}});

    // The same list without a prefix: everything hangs below INBOX, ranks with it, and only the
    // special-use attribute gives a role.
    auto plain = arrange_folders(dotted);
    // Fourteen entries less the \Noselect level INBOX.Projects.
    ASSERT_EQ(plain.size(), 13u);
    // The last number is the sort value, equal to the index. Without the prefix the full name
    // INBOX.Archive matches no role.
    EXPECT_EQ(plain[1], (ServerFolder {"INBOX.Archive", "Archive", std::nullopt, 1, 1}));
    EXPECT_EQ(plain[8], (ServerFolder {"INBOX.Papierkorb", "Papierkorb", "trash", 1, 8}));
    EXPECT_EQ(plain[11], (ServerFolder {"INBOX.Projects.2026", "Projects/2026", std::nullopt, 1, 11})); // after INBOX's children
    EXPECT_EQ(plain[12], (ServerFolder {"Shared.Trash", "Shared/Trash", std::nullopt, 0, 12}));

    // "INBOX/" with "/"; a name that is the prefix alone is read whole.
    expect_list(arrange_folders({listed("INBOX/Sent Items"), listed("INBOX"), listed("INBOX/"), listed("INBOX/Work/Bin")}, "INBOX/"),
        {{"INBOX", "Inbox", "inbox", 0}, {"INBOX/", "", std::nullopt, 1}, {"INBOX/Sent Items", "Sent Items", "sent", 0},
            {"INBOX/Work/Bin", "Work/Bin", std::nullopt, 0}});
}

// "trash" and "Trash" share role and lower-cased name, so only their place in the input can order
// them: the sort has to be stable.
TEST(FolderList, EqualKeysKeepTheirListOrder)
{
    expect_list(arrange_folders({listed("trash"), listed("Trash"), listed("INBOX")}),
        {{"INBOX", "Inbox", "inbox", 0}, {"trash", "trash", "trash", 0}, {"Trash", "Trash", "trash", 0}});
    EXPECT_TRUE(arrange_folders({}).empty());
    // A list in which every folder is dropped gives an empty result, not an error.
    EXPECT_TRUE(arrange_folders({listed("X", {"\\Noselect"})}).empty());
}

} // namespace
} // namespace qm::sync
