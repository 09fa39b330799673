#pragma once

#include <string>

namespace qm::host {

// Opens a URL or file with the desktop's default handler, trying the usual opener commands in
// turn. Returns an empty text when one was started, else why none could be.
std::string open_with_default_handler(const std::string& target);

} // namespace qm::host
