#pragma once

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace qm::http {

// libcurl's URL parser, the one the HTTP client itself uses.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The parsed URL; null when `text` is not one. `flags` are curl_url_set's (CURLU_*).
inline UrlPtr parse_url(const std::string& text, unsigned flags = 0)
{
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        return nullptr;
    return url;
}

// A part of a parsed URL; none when the URL does not have it.
inline std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw)
        return std::nullopt;
    std::string text(raw);
    curl_free(raw);
    return text;
}

} // namespace qm::http
