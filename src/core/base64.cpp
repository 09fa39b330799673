/*
 * Converts between raw bytes and padded Base64 text in groups of three bytes and four digits, with
 * a 24-bit number as the go-between in both directions. The decoder reads digits through
 * base64_digit and accepts just the form the encoder would write, so decoding and encoding again
 * gives back the same text.
 */
#include "core/base64.hpp"

namespace qm {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

int base64_digit(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast, a byte from 0x80 up would sign-extend where char is signed and spoil
        // the higher bits.
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded places count as zero digits. An '=' anywhere else reaches base64_digit, gives
            // -1 and fails the whole text.
            int v = k >= 4 - pad ? 0 : base64_digit(text[i + k]);
            if (v < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<unsigned>(v);
        }
        // Leftover bits must be zero, or the text is not the canonical form of any bytes.
        if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff)))
            return std::nullopt;
        // "TQ==" gives n = 0x4D0000 and so the single byte "M"; "TR==" gives 0x4D1000 and was
        // refused above.
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2)
            out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(n & 0xff);
    }
    return out;
}

} // namespace qm
