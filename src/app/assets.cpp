/*
 * Answers page requests from a table of compressed files held in memory. serve_asset turns the
 * path into a list of candidate keys, looks each up by exact match, inflates the first one found
 * and picks the content type from the key that matched, not from the path requested. No state is
 * kept between calls.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace qm::app {
namespace {

const EmbeddedFile* find(AssetTable table, std::string_view key)
{
    auto it = std::ranges::find(table, key, &EmbeddedFile::key);
    return it == table.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(std::span<const unsigned char> input)
{
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::nullopt;
    std::string out;
    size_t available_in = input.size();
    const uint8_t* next_in = input.data();
    std::array<uint8_t, 65536> buffer {};
    BrotliDecoderResult result;
    // The whole input is offered at once and the decoder advances next_in and available_in itself.
    // Each pass appends only the filled part of the buffer. Truncated data ends the loop with a
    // request for more input, which counts as failure below.
    do {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    return out;
}

} // namespace

std::string_view content_type_for(std::string_view key)
{
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    for (auto [suffix, type] : kTypes)
        if (key.ends_with(suffix))
            return type;
    return "application/octet-stream";
}

std::optional<ServedFile> serve_asset(AssetTable table, std::string_view request_path)
{
    std::string path(request_path);
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
    // "/index.html", so an unknown path gets the start page, labelled text/html.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (const auto* file = find(table, key)) {
            // A file that fails to decompress ends the search; later candidates are not tried in
            // its place.
            auto body = decompress(file->compressed);
            if (!body)
                return std::nullopt;
            return ServedFile {key, std::string(content_type_for(key)), std::move(*body)};
        }
    }
    return std::nullopt;
}

} // namespace qm::app
