/*
 * Builds the program's description and answers permission questions about it. describe_app fills
 * in the identity, the one window, a drawn icon and the list of host commands the page may call,
 * then attaches the given assets and digests. command_allowed later checks a call against such a
 * list and refuses whatever is not on it.
 */
#include "app/description.hpp"

#include <algorithm>
#include <charconv>

#include "core/identity.hpp"

namespace qm::app {

// Parts not reached stay 0, so "1.4" gives 1.4.0. A part that is not a number or does not fit ends
// the parse and leaves itself and the later ones at 0.
SemVer parse_version(std::string_view text)
{
    SemVer version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (auto* part : parts) {
        auto [next, ec] = std::from_chars(p, end, *part);
        p = next;
        if (ec != std::errc() || p == end)
            break;
        ++p; // the dot
    }
    return version;
}

WindowIcon draw_window_icon()
{
    // A rounded blue square with a white envelope flap: readable at 32 px.
    WindowIcon icon {};
    constexpr int n = kWindowIconSize;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            auto* px = &icon[(y * n + x) * 4];
            int dx = std::min(x, n - 1 - x);
            int dy = std::min(y, n - 1 - y);
            // dx and dy are distances to the nearest edges, so one test rounds all four corners
            // with radius 4. Pixel (0,0) gives 16 + 16 = 32 and is cut; (2,2) gives 4 + 4 = 8 and
            // is kept. Cut pixels keep the initial zeros and are therefore transparent.
            bool corner = dx < 4 && dy < 4 && (4 - dx) * (4 - dx) + (4 - dy) * (4 - dy) > 16;
            if (corner)
                continue;
            bool body = x >= 6 && x <= 25 && y >= 9 && y <= 22;
            bool edge = body && (x == 6 || x == 25 || y == 9 || y == 22);
            // Counts columns from the nearer side of the envelope, so the flap's two lines mirror
            // each other. They start at row 9 in columns 6 and 25 and meet at row 9 + 9 * 2 / 3 =
            // 15 in columns 15 and 16.
            int from_side = x <= 15 ? x - 6 : 25 - x;
            bool flap = body && y - 9 == from_side * 2 / 3;
            bool white = edge || flap;
            px[0] = white ? 0xff : 0x2f;
            px[1] = white ? 0xff : 0x6f;
            px[2] = white ? 0xff : 0xed;
            px[3] = 0xff;
        }
    }
    return icon;
}

bool command_allowed(std::span<const AllowedCommand> capability, std::string_view command, std::string_view label,
    bool local)
{
    // The first entry with this name decides alone; a later entry of the same name cannot widen
    // it.
    for (const auto& entry : capability) {
        if (entry.name != command)
            continue;
        if (entry.context == ExecutionContext::Local && !local)
            return false;
        return std::ranges::find(entry.windows, label) != entry.windows.end();
    }
    return false;
}

AppDescription describe_app(AssetTable assets, std::vector<std::string> script_digests)
{
    AppDescription d;
    d.product_name = std::string(kProductName);
    d.version = std::string(kVersion);
    d.identifier = std::string(kAppId);
    d.package = PackageDetails {
        .name = std::string(kProductName),
        .version = parse_version(kVersion),
        .authors = "The Quillmere developers",
        .description = "Personal desktop mail client",
        .package_name = "quillmere",
    };
    // The label must stay equal to the window name in the capability entries below, or
    // command_allowed refuses the page's calls.
    d.windows.push_back(WindowEntry {
        .label = "main",
        .content = "index.html",
        .title = std::string(kProductName),
        .width = 1200,
        .height = 800,
        .visible = false,
    });
    d.default_icon = draw_window_icon();
    // Only what the page calls: the rest of what the framework could grant stays unreachable.
    for (const char* name :
        {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|set_title", "plugin:opener|open_url"})
        d.capability.push_back({.name = name, .context = ExecutionContext::Local, .windows = {"main"}});
    d.assets = assets;
    d.script_digests = std::move(script_digests);
    return d;
}

} // namespace qm::app
