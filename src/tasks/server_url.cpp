#include "tasks/server_url.hpp"

#include <cstdint>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "http/url.hpp"

namespace qm::tasks {
namespace {

using http::UrlPtr;
using http::url_part;

// Any scheme parses, so that ftp is refused for its scheme and not as unreadable.
UrlPtr parse_url(const std::string& text) { return http::parse_url(text, CURLU_NON_SUPPORT_SCHEME); }

std::string ascii_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_local_host(const std::string& host)
{
    const std::string lower = ascii_lower(host);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

AppError invalid_url(const std::string& text)
{
    return AppError::other("\"" + text + "\" is not a valid server URL.");
}

bool is_path_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

Result<std::string> normalize_server_url(std::string_view input)
{
    std::string text(trim_white_space(input));
    while (!text.empty() && text.back() == '/')
        text.pop_back();

    // The parser would take some of these apart differently from a browser; none belongs in an
    // address the token is sent to.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return std::unexpected(invalid_url(text));
    }
    UrlPtr url = parse_url(text);
    if (!url)
        return std::unexpected(invalid_url(text));

    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    const std::string lower_scheme = ascii_lower(scheme.value_or(""));
    if (lower_scheme != "https" && !(lower_scheme == "http" && host && is_local_host(*host)))
        return std::unexpected(AppError::other("The server URL must start with https://"));

    // The parser reports an empty query or fragment as absent, so the text itself is searched.
    // Any user part is refused, even an empty one: "https://a.example\@b.example" names the user
    // "a.example\" at b.example.
    if (!host || host->empty() || url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)
        || text.find_first_of("?#") != std::string::npos)
        return std::unexpected(invalid_url(text));
    return text;
}

std::optional<Origin> server_origin(std::string_view address)
{
    UrlPtr url = parse_url(std::string(address));
    if (!url)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return Origin {ascii_lower(*scheme), ascii_lower(*host), port.value_or("")};
}

AppError other_origin_error()
{
    return AppError::other("Paste the API token again to use a different server.");
}

Result<void> check_api_path(std::string_view path)
{
    auto refused = [&] { return std::unexpected(AppError::other("Path not allowed: " + std::string(path))); };
    if (!path.starts_with(kApiPrefix))
        return refused();
    std::string_view rest = path.substr(kApiPrefix.size());
    if (rest.empty())
        return refused();
    std::size_t piece = 0;
    for (char c : rest) {
        if (c == '/') {
            if (piece == 0)
                return refused();
            piece = 0;
        } else if (is_path_char(c)) {
            ++piece;
        } else {
            return refused();
        }
    }
    if (piece == 0)
        return refused();
    return {};
}

} // namespace qm::tasks
