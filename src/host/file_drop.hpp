#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::host {

// The local paths named by a text/uri-list (RFC 2483): one URI a line, CRLF or LF, "#" lines are
// comments. Only file: URIs name a path; every other URI is skipped.
std::vector<std::string> paths_from_uri_list(std::string_view list);

// The payload of the page event "file-drag": {"type": type, "paths": [...]}.
std::string file_drag_payload(std::string_view type, const std::vector<std::string>& paths);

} // namespace qm::host
