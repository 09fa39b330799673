/*
 * Checks and normalizes the text that discovery works with. A domain is trimmed and lower-cased
 * before its labels are checked, so the label test needs to know only lower-case letters. The
 * number reader is strict and reports bad input as none.
 */
#include "autoconfig/domain.hpp"

#include "core/text.hpp"

namespace qm::autoconfig {
namespace {

bool is_label_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_domain(std::string_view text)
{
    // A name without a dot, such as "localhost", is refused here.
    if (text.size() > 253 || text.find('.') == std::string_view::npos)
        return false;
    std::size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            // Catches a leading dot and two dots in a row, as in "a..b".
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        // Upper-case letters are already lowered.
        if (!is_label_byte(c) || ++label > 63)
            return false;
    }
    // The last label has no dot after it, so its emptiness is tested here.
    return label > 0;
}

} // namespace

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<std::string> normalize_domain(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    while (!trimmed.empty() && trimmed.back() == '.')
        trimmed.remove_suffix(1);
    std::string domain = ascii_lower(trimmed);
    if (!is_domain(domain))
        return std::unexpected(AppError::other("not a domain: " + domain));
    return domain;
}

std::optional<std::uint16_t> read_u16_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value never exceeds 65535 * 10 + 9 = 655359 and cannot
        // overflow 32 bits, however long the text is.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace qm::autoconfig
