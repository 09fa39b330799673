#include "core/text.hpp"

#include <memory>

#include <unicode/ucasemap.h>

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
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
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

// Keeps the first max_chars scalar values of well-formed UTF-8.
void cut_after_chars(std::string& text, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (chars == max_chars) {
            text.resize(i);
            return;
        }
        ++chars;
    }
}

struct CaseMapClose {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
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
        out.append(bytes.substr(start, i - start));
        out.append(kReplacement);
        i += bad;
        start = i;
    }
    out.append(bytes.substr(start));
    return out;
}

std::string lower_case(std::string_view text)
{
    std::string input = is_valid_utf8(text) ? std::string(text) : repair_utf8(text);
    if (input.empty())
        return input;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status))
        return input;

    // Lower-casing grows UTF-8 text by at most a factor of three (İ, 2 bytes, becomes 3); try
    // the common case first and let ICU say how much it needs otherwise.
    std::string out(input.size() + input.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                              input.data(), static_cast<int32_t>(input.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status))
            return input;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return input;
}

std::string search_text(std::span<const std::optional<std::string_view>> parts)
{
    std::string joined;
    bool first = true;
    for (const auto& part : parts) {
        if (!part)
            continue;
        if (!first)
            joined.push_back(' ');
        joined.append(*part);
        first = false;
    }
    // Lower-casing never turns one character into none, so the kept characters come from the
    // first kSearchTextMaxChars of the input; the margin keeps the context that decides a final
    // sigma at the cut. A body of megabytes is thus not lower-cased whole.
    std::string input = repair_utf8(joined);
    cut_after_chars(input, kSearchTextMaxChars + 1024);
    std::string lowered = lower_case(input);
    cut_after_chars(lowered, kSearchTextMaxChars);
    return lowered;
}

std::string search_text(std::initializer_list<std::optional<std::string_view>> parts)
{
    return search_text(std::span<const std::optional<std::string_view>>(parts.begin(), parts.size()));
}

} // namespace qm
