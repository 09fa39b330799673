#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::app {

// One file of the page, stored Brotli-compressed in the program.
struct EmbeddedFile {
    std::string_view key; // absolute path of the page, e.g. "/index.html"
    std::span<const unsigned char> compressed;
};

using AssetTable = std::span<const EmbeddedFile>;

struct ServedFile {
    std::string key;
    std::string content_type;
    std::string body;
};

// Finds the file for a request path: "" and "/" mean "/index.html"; a path that names no file
// tries path + ".html", path + "/index.html", and last "/index.html". Decompressed per request.
std::optional<ServedFile> serve_asset(AssetTable table, std::string_view request_path);

std::string_view content_type_for(std::string_view key);

} // namespace qm::app
