#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"

namespace qm::app {

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowEntry {
    std::string label;
    std::string content; // the page file the window loads
    std::string title;
    int width = 0;
    int height = 0;
    bool visible = true;
    // Files dragged in from outside the program reach the page as "file-drag" events.
    bool file_drop = true;
};

// Where a granted host command may be called from.
enum class ExecutionContext {
    Local, // only by a page served from the embedded files
    Remote,
};

// One granted host command of the window capability, e.g. "plugin:window|set_title".
struct AllowedCommand {
    std::string name;
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows; // patterns matched against the calling window's label
};

// Whether `command` may run for a page in the window `label` (served from the embedded files
// when `local`).
bool command_allowed(std::span<const AllowedCommand> capability, std::string_view command, std::string_view label,
    bool local);

inline constexpr int kWindowIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>; // RGBA

// The program's fixed statement of what it is, built once before the event loop.
struct AppDescription {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageDetails package;
    std::vector<WindowEntry> windows;
    WindowIcon default_icon {};
    // Host facility calls the page may make; every other one is refused.
    std::vector<AllowedCommand> capability;
    AssetTable assets;
    // Policy source expressions ('sha256-…') of the page's script; no policy is sent, so they
    // only describe the build.
    std::vector<std::string> script_digests;
};

// Parses "major.minor.patch".
SemVer parse_version(std::string_view text);

WindowIcon draw_window_icon();

AppDescription describe_app(AssetTable assets, std::vector<std::string> script_digests = {});

// The description with the page files built into the program.
AppDescription generate_context();

} // namespace qm::app
