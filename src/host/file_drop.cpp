/*
 * Turns the data of a file drop into local paths and builds the JSON that tells the page about a
 * drag.
 */
#include "host/file_drop.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "core/gobject_ptr.hpp"

namespace qm::host {

std::vector<std::string> paths_from_uri_list(std::string_view list)
{
    std::vector<std::string> paths;
    while (!list.empty()) {
        // The last line may lack a newline: end is then npos, substr takes the whole rest, and the
        // emptied list ends the loop.
        auto end = list.find('\n');
        auto line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        std::string uri(line);
        // Other schemes may still map to a path (a network mount's local view); only file: counts.
        GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
        if (!scheme || g_ascii_strcasecmp(scheme.get(), "file") != 0)
            continue;
        GObjectPtr<GFile> file(g_file_new_for_uri(uri.c_str()));
        GCharPtr path(g_file_get_path(file.get()));
        if (path)
            paths.emplace_back(path.get());
    }
    return paths;
}

std::string file_drag_payload(std::string_view type, const std::vector<std::string>& paths)
{
    nlohmann::ordered_json payload {{"type", type}, {"paths", paths}};
    // File names need not be valid UTF-8; bad bytes become the replacement character, where the
    // default handler would throw.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qm::host
