#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

// An ordered list of (name, value) pairs.
using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: pairs joined by "&" in the list's order; bytes other than
// ASCII letters, digits and "*-._" are percent-encoded, a space becomes "+".
std::string form_urlencode(const Form& form);
std::string form_urlencode_component(std::string_view text);

} // namespace qm::http
