/*
 * Brings Message-IDs to one comparable form and turns arbitrary bytes into valid UTF-8. Both rest
 * on a strict decoder that reports length 0 for a bad sequence: trimming stops at such bytes,
 * while the lossy conversion replaces them.
 */
#include "imap/message_id.hpp"

#include <cstdint>

namespace qm::imap {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one (overlong forms,
// surrogates and values above U+10FFFF included).
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    // Lead bytes 0x80 to 0xc1 give 0: they are continuation bytes or could only start an overlong
    // form.
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size())
        return 0;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f and 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC this gives 2, then 0x82, then 0x20AC.
    char32_t cp = c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(k) & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    *out = cp;
    return n;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view s)
{
    for (;;) {
        char32_t cp = 0;
        std::size_t n = s.empty() ? 0 : sequence_length(s, 0, &cp);
        if (n == 0 || !is_white_space(cp))
            break;
        s.remove_prefix(n);
    }
    for (;;) {
        // Step back to the start of the last character.
        std::size_t start = s.size();
        // At most three continuation bytes are stepped over, as no valid sequence has more.
        while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xc0) == 0x80 && s.size() - start < 3)
            --start;
        if (start == 0)
            break;
        --start;
        char32_t cp = 0;
        // The sequence must reach exactly to the end of the string; otherwise stray bytes follow
        // it and nothing is removed.
        if (sequence_length(s, start, &cp) != s.size() - start || !is_white_space(cp))
            break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

} // namespace

std::optional<std::string> normalize_message_id(std::string_view text)
{
    text = trim(text);
    while (!text.empty() && text.front() == '<')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '>')
        text.remove_suffix(1);
    // Removing the brackets can expose inner white space: "< a@b >" becomes " a@b " and then
    // "a@b".
    text = trim(text);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t n = sequence_length(bytes, i, &cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so a cut-off sequence can give several replacements: E2 82
            // 41 becomes two U+FFFD and "A".
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

} // namespace qm::imap
