/*
 * Looks up one desktop directory by name in the XDG user-dirs file. user_special_dir finds the
 * config and home directories and reads the file whole; parse_user_dirs then walks its lines, and
 * line_value turns the matching value into a path. Nothing is kept between calls, and a missing
 * home, file or line gives an empty result, not an error.
 */
#include "core/user_dirs.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "core/paths.hpp"

namespace qm {
namespace {

// A carriage return goes only at the end, so a line from a CRLF file still ends in its closing
// quote.
std::string_view trim_blank(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value of one line, or none when it is not a well-formed quoted directory.
std::optional<std::filesystem::path> line_value(std::string_view value, const std::filesystem::path& home)
{
    // A lone quote is both front and back; the length test rejects it and keeps size() - 2 below
    // from wrapping.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        else if (value[i] == '"')
            return std::nullopt; // a quote inside must be escaped
        text.push_back(value[i]);
    }
    if (text.starts_with("$HOME")) {
        std::string_view rest = std::string_view(text).substr(5);
        if (!rest.empty() && rest.front() != '/')
            return std::nullopt; // "$HOMEX" is no home-relative path
        // The slashes must go: joining a path that starts with one would discard home.
        // "$HOME//Mail" leaves "Mail"; with slashes alone the search gives npos, min cuts it to
        // the size and rest becomes empty.
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        if (rest.empty())
            return std::nullopt;
        return home / rest;
    }
    if (!text.starts_with('/'))
        return std::nullopt;
    return std::filesystem::path(text);
}

} // namespace

std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view name, const std::filesystem::path& home)
{
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<std::filesystem::path> found;
    std::istringstream lines {std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = trim_blank(line);
        if (rest.empty() || rest.front() == '#')
            continue;
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos || trim_blank(rest.substr(0, equals)) != key)
            continue;
        // No return here: a later line for the same key replaces the value, and a malformed one
        // resets it to none.
        found = line_value(trim_blank(rest.substr(equals + 1)), home);
    }
    return found;
}

std::optional<std::filesystem::path> user_special_dir(std::string_view name)
{
    auto config = app_base_dir(XdgBase::Config);
    auto home = home_dir();
    if (!config || !home)
        return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse_user_dirs(text.str(), name, *home);
}

} // namespace qm
