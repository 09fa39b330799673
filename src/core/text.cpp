#include "core/text.hpp"

#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qm {

namespace {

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

namespace qm {

std::string_view trim_white_space(std::string_view text)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

} // namespace qm
