/*
 * Encodes form fields for a request body: the list encoder passes each name and value through the
 * component encoder, then adds the separators itself, so an "&" or "=" inside a field arrives as
 * %26 or %3D.
 */
#include "http/form.hpp"

namespace qm::http {

std::string form_urlencode_component(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string form_urlencode(const Form& form)
{
    std::string out;
    for (const auto& [name, value] : form) {
        // Even a pair with empty name and value leaves "=" behind, so empty output means the first
        // pair.
        if (!out.empty())
            out += '&';
        out += form_urlencode_component(name);
        out += '=';
        out += form_urlencode_component(value);
    }
    return out;
}

} // namespace qm::http
