/*
 * Checks, repairs and writes UTF-8. The check and the repair both step through the bytes with
 * utf8_sequence, which measures one sequence at a time, so they agree on what is ill-formed.
 * append_utf8 goes the other way, from a code point to bytes, and does no checking.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or 0 when it is ill-formed; in that
// case *bad is the length of its maximal subpart (at least 1).
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t* bad)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    *bad = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    // C0 and C1 are no valid leads: they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would encode less than U+0800; after ED one above 9F
        // would give a surrogate.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F
        // would pass U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // For E2 82 41 the second byte fits and sets *bad to 2, then 41 fails: the caller skips two
    // bytes and reads 41 again as a character of its own.
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size())
            return 0;
        unsigned char b = byte(i + k);
        bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return 0;
        *bad = k + 1;
    }
    return length;
}

} // namespace

std::size_t invalid_utf8_offset(std::string_view text)
{
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII, most of any HTML, eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy because the text may start at any alignment. The mask tests the top bit of
            // all eight bytes, so byte order does not matter.
            std::memcpy(&word, text.data() + i, sizeof word);
            if (word & 0x8080808080808080u)
                break;
            i += 8;
        }
        if (i >= text.size())
            break;
        std::size_t n = utf8_sequence(text, i, &bad);
        if (n == 0)
            return i;
        i += n;
    }
    return std::string_view::npos;
}

// The leading byte takes the top bits and six go into each following byte: U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string repair_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t start = 0; // first byte not yet copied
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n != 0) {
            i += n;
            continue;
        }
        // The well-formed stretch before the bad bytes is copied in one go; start then moves past
        // them.
        out.append(bytes.substr(start, i - start));
        out.append(kReplacement);
        i += bad;
        start = i;
    }
    out.append(bytes.substr(start));
    return out;
}

} // namespace qm
