#include "message/address_list.hpp"

#include <string>

#include <gmime/gmime.h>

#include "message/gmime.hpp"

namespace qm::message {

namespace {

// What "<>" is read as: an address GMime accepts and no mail system hands out (RFC 2606 keeps
// "invalid" from ever being a real domain).
constexpr std::string_view kEmptyAddress = "empty-address@empty-address.invalid";

// The value with every "<>" outside quoted strings and comments (white space between the
// brackets allowed) holding kEmptyAddress; none when it has no such brackets.
std::optional<std::string> with_empty_addresses_filled(std::string_view raw)
{
    std::optional<std::string> out;
    std::size_t copied = 0;
    int comment_depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\') {
            ++i; // a quoted pair, in a quoted string or a comment
            continue;
        }
        if (quoted) {
            quoted = c != '"';
            continue;
        }
        if (c == '(') {
            ++comment_depth;
            continue;
        }
        if (comment_depth > 0) {
            comment_depth -= c == ')';
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c != '<')
            continue;
        const std::size_t close = raw.find_first_not_of(" \t\r\n", i + 1);
        if (close == std::string_view::npos || raw[close] != '>')
            continue;
        if (!out)
            out.emplace();
        out->append(raw.substr(copied, i + 1 - copied)).append(kEmptyAddress);
        copied = close;
        i = close;
    }
    if (out)
        out->append(raw.substr(copied));
    return out;
}

} // namespace

GObjectPtr<InternetAddressList> parse_address_list(GMimeParserOptions* options, std::string_view raw)
{
    ensure_gmime();
    const auto filled = with_empty_addresses_filled(raw);
    const std::string text = filled ? *filled : std::string(raw);
    return GObjectPtr<InternetAddressList>(internet_address_list_parse(options, text.c_str()));
}

std::optional<std::string_view> address_name(InternetAddress* address)
{
    const char* name = internet_address_get_name(address);
    if (!name || !*name)
        return std::nullopt;
    return std::string_view(name);
}

std::optional<std::string_view> address_email(InternetAddress* address)
{
    if (!INTERNET_ADDRESS_IS_MAILBOX(address))
        return std::nullopt;
    const char* email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (!email || !*email || email == kEmptyAddress)
        return std::nullopt;
    return std::string_view(email);
}

bool names_anyone(InternetAddress* address)
{
    return address_name(address) || address_email(address);
}

} // namespace qm::message
