#pragma once

#include <array>
#include <cstdint>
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
};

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
    std::vector<std::string> allowed_host_commands;
    AssetTable assets;
};

// Parses "major.minor.patch".
SemVer parse_version(std::string_view text);

WindowIcon draw_window_icon();

AppDescription describe_app(AssetTable assets);

// The description with the page files built into the program.
AppDescription generate_context();

} // namespace qm::app
