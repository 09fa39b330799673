/*
 * Turns an EHLO reply into upper-cased look-up tables and picks the name this client gives in its
 * own EHLO. Each extension line is split into keyword and parameters, with login mechanisms
 * collected separately, and the look-ups upper-case their argument to match the stored form. The
 * host name is used only if it passes the domain check.
 */
#include "smtp/capabilities.hpp"

#include <unistd.h>

#include <climits>

namespace qm::smtp {
namespace {

// Changes ASCII letters only, so the locale plays no part and other bytes pass through.
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Runs of spaces count as one separator, and empty text adds nothing.
void add_words(std::set<std::string, std::less<>>& into, std::string_view words)
{
    std::size_t pos = 0;
    while (pos < words.size()) {
        const auto start = words.find_first_not_of(' ', pos);
        if (start == std::string_view::npos)
            break;
        auto end = words.find(' ', start);
        if (end == std::string_view::npos)
            end = words.size();
        into.insert(std::string(words.substr(start, end - start)));
        pos = end;
    }
}

bool is_letter_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

bool Capabilities::has(std::string_view keyword) const { return keywords.contains(upper(keyword)); }

bool Capabilities::has_mechanism(std::string_view mechanism) const { return auth_mechanisms.contains(upper(mechanism)); }

Capabilities Capabilities::from_ehlo(const Reply& reply)
{
    Capabilities out;
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        const std::string line = upper(reply.lines[i]);
        const auto space = line.find(' ');
        std::string keyword = line.substr(0, space);
        std::string params = space == std::string::npos ? std::string() : line.substr(space + 1);
        // For "AUTH=LOGIN PLAIN" the keyword part yields LOGIN and the parameters yield PLAIN.
        // Such a line is not stored as a keyword, so has("AUTH") needs a plain AUTH line.
        if (keyword.starts_with("AUTH=")) {
            out.auth_offered = true;
            add_words(out.auth_mechanisms, std::string_view(keyword).substr(5));
            add_words(out.auth_mechanisms, params);
            continue;
        }
        if (keyword.empty())
            continue;
        if (keyword == "AUTH") {
            out.auth_offered = true;
            add_words(out.auth_mechanisms, params);
        }
        // emplace keeps the first line of a repeated keyword, though the mechanisms of repeated
        // AUTH lines are merged.
        out.keywords.emplace(std::move(keyword), std::move(params));
    }
    return out;
}

bool is_ldh_domain(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t pos = 0;
    for (;;) {
        auto end = name.find('.', pos);
        const auto label = name.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // The empty-label test also refuses "a..b" and a trailing dot, as in "example.com.".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!is_letter_digit(c) && c != '-')
                return false;
        if (end == std::string_view::npos)
            return true;
        pos = end + 1;
    }
}

std::string ehlo_name()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer) == 0) {
        // A truncated host name may come back without a terminator.
        buffer[HOST_NAME_MAX] = '\0';
        std::string name(buffer);
        if (is_ldh_domain(name))
            return name;
    }
    return "[127.0.0.1]";
}

} // namespace qm::smtp
