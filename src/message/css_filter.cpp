#include "message/css_filter.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "message/html_sanitize.hpp"

namespace qm::message {
namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = ascii_lower(c);
    return text;
}

bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_white_space(char c) { return is_newline(c) || c == ' ' || c == '\t'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
// Characters that make an unquoted url() a bad url, which loads nothing.
bool is_bad_in_url(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\'' || c == '(' || u <= 0x08 || u == 0x0b || (u >= 0x0e && u <= 0x1f) || u == 0x7f;
}

// Whether the URL loads from the network, read as the URL parser reads it: C0 controls and spaces
// at the ends and tabs and line breaks anywhere do not count, and a backslash is a slash (for
// http and https, and for a relative URL on such a page).
bool loads_remote(std::string_view value)
{
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20)
        value.remove_prefix(1);
    std::string url;
    for (char c : value) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        url.push_back(c == '\\' ? '/' : c);
    }
    return is_remote_url(url);
}

// The functions whose string arguments are URLs.
bool takes_url_strings(std::string_view function)
{
    return function == "url" || function == "src" || function == "image-set" || function == "-webkit-image-set"
        || function == "image";
}

class CssReader {
public:
    CssReader(std::string_view css, const UrlRoute* route)
        : m_css(css)
        , m_route(route)
    {
    }

    FilteredCss run()
    {
        while (m_at < m_css.size())
            step();
        if (m_import_start)
            end_import(m_css.size());
        FilteredCss out;
        out.remote = m_remote;
        if (m_removed.empty()) {
            out.css = std::string(m_css);
            return out;
        }
        std::size_t copied = 0;
        for (const auto& [start, end, replacement] : m_removed) {
            out.css.append(m_css.substr(copied, start - copied));
            out.css.append(replacement);
            copied = end;
        }
        out.css.append(m_css.substr(copied));
        return out;
    }

private:
    char at(std::size_t i) const { return i < m_css.size() ? m_css[i] : '\0'; }
    bool has(std::size_t i) const { return i < m_css.size(); }

    // A backslash that starts an escape (CSS Syntax §4.3.8).
    bool valid_escape(std::size_t i) const { return has(i + 1) && m_css[i] == '\\' && !is_newline(m_css[i + 1]); }

    bool starts_name(std::size_t i) const
    {
        if (!has(i))
            return false;
        if (m_css[i] == '-')
            return (has(i + 1) && (is_name_start(m_css[i + 1]) || m_css[i + 1] == '-')) || valid_escape(i + 1);
        return is_name_start(m_css[i]) || valid_escape(i);
    }

    // At the backslash of a valid escape; appends what it stands for.
    void consume_escape(std::string& out)
    {
        ++m_at;
        if (is_hex(at(m_at))) {
            char32_t value = 0;
            for (int n = 0; n < 6 && is_hex(at(m_at)); ++n, ++m_at) {
                const char c = ascii_lower(m_css[m_at]);
                value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            }
            if (at(m_at) == '\r' && at(m_at + 1) == '\n')
                m_at += 2;
            else if (has(m_at) && is_white_space(m_css[m_at]))
                ++m_at;
            if (value == 0 || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
                value = 0xfffd;
            append_utf8(out, value);
            return;
        }
        // Any other character stands for itself, a multi-byte one whole.
        out.push_back(m_css[m_at++]);
        while (has(m_at) && (static_cast<unsigned char>(m_css[m_at]) & 0xc0) == 0x80)
            out.push_back(m_css[m_at++]);
    }

    std::string consume_name()
    {
        std::string name;
        while (has(m_at)) {
            if (valid_escape(m_at))
                consume_escape(name);
            else if (is_name_char(m_css[m_at]))
                name.push_back(m_css[m_at++]);
            else
                break;
        }
        return name;
    }

    // After the opening quote. A line break ends the string (a bad string); an escaped one
    // continues it. `closed` tells whether the closing quote ended it.
    std::string consume_string(char quote, bool& closed)
    {
        std::string value;
        closed = false;
        while (has(m_at)) {
            const char c = m_css[m_at];
            if (c == quote) {
                ++m_at;
                closed = true;
                break;
            }
            if (is_newline(c))
                break;
            if (c == '\\') {
                if (!has(m_at + 1)) {
                    ++m_at;
                    break;
                }
                if (is_newline(m_css[m_at + 1])) {
                    m_at += (m_css[m_at + 1] == '\r' && at(m_at + 2) == '\n') ? 3 : 2;
                    continue;
                }
                consume_escape(value);
                continue;
            }
            value.push_back(c);
            ++m_at;
        }
        return value;
    }

    // After "url(" and its white space, at something that is no quote (CSS Syntax §4.3.6); `start`
    // is where the function's name began. A bad url loads nothing, but what it held so far is still
    // judged.
    void consume_url(std::size_t start)
    {
        std::string value;
        bool bad = false;
        while (has(m_at)) {
            const char c = m_css[m_at];
            if (c == ')') {
                ++m_at;
                break;
            }
            if (is_white_space(c)) {
                while (has(m_at) && is_white_space(m_css[m_at]))
                    ++m_at;
                if (at(m_at) == ')') {
                    ++m_at;
                } else if (has(m_at)) {
                    skip_bad_url();
                    bad = true;
                }
                break;
            }
            if (is_bad_in_url(c) || (c == '\\' && !valid_escape(m_at))) {
                skip_bad_url();
                bad = true;
                break;
            }
            if (c == '\\') {
                consume_escape(value);
                continue;
            }
            value.push_back(c);
            ++m_at;
        }
        if (found_url(value) && !bad)
            route(start, m_at, "url(\"", value, "\")");
    }

    void skip_bad_url()
    {
        while (has(m_at)) {
            if (m_css[m_at] == ')') {
                ++m_at;
                return;
            }
            if (valid_escape(m_at)) {
                std::string ignored;
                consume_escape(ignored);
            } else {
                ++m_at;
            }
        }
    }

    // Whether the URL loads from the network (outside an @import rule, which goes).
    bool found_url(std::string_view value)
    {
        if (m_import_start || !loads_remote(value))
            return false;
        m_remote = true;
        return true;
    }

    // Replaces the token from `start` to `end` by the routed URL as a string between `before` and
    // `after`. A routed URL is expected to need no escaping in a string: it is checked, and one
    // that would is left as it came.
    void route(std::size_t start, std::size_t end, std::string_view before, std::string_view value, std::string_view after)
    {
        if (!m_route)
            return;
        std::string routed = (*m_route)(value);
        for (char c : routed) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\' || c == '<' || u < 0x20 || u >= 0x7f)
                return;
        }
        m_removed.push_back({start, end, std::string(before) + routed + std::string(after)});
    }

    void open(std::string name)
    {
        m_open.push_back(std::move(name));
        if (m_import_start)
            ++m_import_depth;
    }

    void close(std::size_t position)
    {
        if (m_import_start) {
            if (m_import_depth == 0) {
                // The end of the block around the rule ends the rule, and stays.
                end_import(position);
            } else if (--m_import_depth == 0 && m_css[position] == '}') {
                end_import(position + 1);
            }
        }
        if (!m_open.empty())
            m_open.pop_back();
    }

    void end_import(std::size_t end)
    {
        m_removed.push_back({*m_import_start, end, " "});
        m_import_start.reset();
        m_import_depth = 0;
    }

    void step()
    {
        const std::size_t start = m_at;
        const char c = m_css[m_at];
        if (c == '/' && at(m_at + 1) == '*') {
            const auto end = m_css.find("*/", m_at + 2);
            m_at = end == std::string_view::npos ? m_css.size() : end + 2;
            return;
        }
        if (c == '"' || c == '\'') {
            ++m_at;
            bool closed = false;
            const std::string value = consume_string(c, closed);
            // A string the end of the text cut off still counts; one a line break ended does not.
            closed = closed || !has(m_at);
            if (!m_open.empty() && takes_url_strings(m_open.back()) && found_url(value) && closed)
                route(start, m_at, "\"", value, "\"");
            return;
        }
        if (c == '@' && starts_name(m_at + 1)) {
            ++m_at;
            const std::string name = lower(consume_name());
            if (name == "import" && !m_import_start)
                m_import_start = start;
            return;
        }
        if (starts_name(m_at)) {
            std::string name = lower(consume_name());
            if (at(m_at) != '(')
                return;
            ++m_at;
            if (name == "url") {
                while (has(m_at) && is_white_space(m_css[m_at]))
                    ++m_at;
                if (at(m_at) != '"' && at(m_at) != '\'') {
                    consume_url(start);
                    return;
                }
            }
            open(std::move(name));
            return;
        }
        ++m_at;
        // A character of several bytes that starts no name cannot follow; no ASCII byte is
        // mistaken for part of one.
        switch (c) {
        case '(':
        case '[':
        case '{':
            open(std::string(1, c));
            break;
        case ')':
        case ']':
        case '}':
            close(start);
            break;
        case ';':
            if (m_import_start && m_import_depth == 0)
                end_import(start + 1);
            break;
        default:
            break;
        }
    }

    std::string_view m_css;
    std::size_t m_at = 0;
    const UrlRoute* m_route = nullptr;
    bool m_remote = false;
    std::vector<std::string> m_open; // function names, or the bracket that opened a block
    std::optional<std::size_t> m_import_start;
    int m_import_depth = 0;
    struct Replaced {
        std::size_t start;
        std::size_t end;
        std::string text;
    };
    std::vector<Replaced> m_removed; // in the order of the text
};

} // namespace

FilteredCss filter_css(std::string_view css, const UrlRoute* route) { return CssReader(css, route).run(); }

} // namespace qm::message
