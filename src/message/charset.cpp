/*
 * Converts the bytes of a text part to UTF-8, using ICU for most charsets and its own table for
 * Windows-1252. decode_to_utf8 cleans the label, opens a converter and chooses the path by ICU's
 * canonical name, so aliases of one charset are treated alike. Charsets without a special case go
 * through convert, which passes through UTF-16. Failures reported by ICU end in a fallback
 * decoding instead of an error for the caller. A converter is opened for each call and no mutable
 * state is shared.
 */
#include "message/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qm::message {

namespace {

// Windows-1252 bytes 0x80-0x9F; 0 marks the unassigned ones.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};


char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The label as a converter name ICU may be given, lower-cased, or empty when it is none: only
// the characters of registered charset names, so that no converter option ("name,swaplfnl")
// or path-like name reaches ICU.
std::string clean_label(std::string_view label)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Quotes and white space are stripped in any mix, and the length limit below applies to what
    // remains.
    while (!label.empty() && (is_space(label.front()) || label.front() == '"'))
        label.remove_prefix(1);
    while (!label.empty() && (is_space(label.back()) || label.back() == '"'))
        label.remove_suffix(1);
    if (label.empty() || label.size() > 40)
        return {};
    std::string out;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.' || c == ':' || c == '+';
        // One foreign character rejects the whole label instead of being dropped, since dropping
        // it could form the name of another charset.
        if (!ok)
            return {};
        out.push_back(ascii_lower(c));
    }
    return out;
}

// Labels whose text is, in practice, written in a superset charset (WHATWG Encoding Standard),
// by ICU's canonical converter name.
std::string_view superset_of(std::string_view canonical)
{
    // Keys must match ICU's canonical spelling exactly, not the label in the mail. A name without
    // a row is decoded as it stands.
    static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {"ibm-920_P100-1995", "windows-1254"},        // ISO-8859-9
        {"iso-8859_11-2001", "windows-874"},          // ISO-8859-11
        {"ibm-1383_P110-1999", "GBK"},                // GB2312
        {"ibm-970_P110_P110-2006_U2", "windows-949"}, // EUC-KR
    };
    for (const auto& [name, superset] : kTable)
        if (name == canonical)
            return superset;
    return {};
}

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

Converter open_converter(const std::string& name)
{
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &status));
    // ICU's warnings do not count as failures, so a converter opened with a warning is kept.
    if (U_FAILURE(status))
        return nullptr;
    return converter;
}

// Every byte sequence the converter cannot map becomes one U+FFFD. (ICU's own substitute
// callback writes U+001A for some single-byte charsets.)
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status)
{
    // The higher reasons are reset, close and clone notices, which concern no input bytes, so
    // nothing may be written for them.
    if (reason > UCNV_IRREGULAR)
        return;
    static constexpr UChar kFffd = 0xFFFD;
    *status = U_ZERO_ERROR;
    // The status arrives holding the error that caused the call; unless it is cleared first, this
    // write does nothing and the conversion stops.
    ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

std::string convert(UConverter* converter, std::string_view bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter, replace_with_fffd, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return decode_windows_1252(bytes);

    std::u16string units;
    std::array<UChar, 4096> buffer;
    const char* source = bytes.data();
    const char* source_end = bytes.data() + bytes.size();
    for (;;) {
        UChar* target = buffer.data();
        status = U_ZERO_ERROR;
        // Each pass writes up to 4096 units and advances source, so after an overflow the next
        // pass resumes where this one stopped. The flush argument is true because all the input is
        // present, which makes a sequence cut off at the end reach the callback too.
        ucnv_toUnicode(converter, &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                       true, &status);
        // Appended before the status is checked, because an overflowing pass has still produced
        // valid output.
        units.append(buffer.data(), static_cast<std::size_t>(target - buffer.data()));
        if (status == U_BUFFER_OVERFLOW_ERROR)
            continue;
        break;
    }
    if (U_FAILURE(status))
        return decode_windows_1252(bytes);

    // UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
    int32_t length = 0;
    status = U_ZERO_ERROR;
    // Measures only: with no buffer, ICU sets the length and reports an overflow, which is the
    // expected result here.
    u_strToUTF8WithSub(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD,
                       nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return decode_windows_1252(bytes);
    std::string out(static_cast<std::size_t>(length), '\0');
    // Clears that overflow, since ICU functions return at once when given a failed status. The
    // buffer below has no room for a terminating NUL, which ICU reports only as a warning.
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, &length, units.data(), static_cast<int32_t>(units.size()),
                       0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return decode_windows_1252(bytes);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string utf8_or_windows_1252(std::string_view bytes)
{
    // UTF-8 is tested first because Windows-1252 accepts any bytes. C3 A9 is valid UTF-8 for é,
    // while a lone E9 is not and becomes é through Windows-1252.
    return is_valid_utf8(bytes) ? std::string(bytes) : decode_windows_1252(bytes);
}

} // namespace

std::string decode_windows_1252(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char byte : bytes) {
        auto b = static_cast<unsigned char>(byte);
        // Byte 0x93 takes entry 19, U+201C; 0x81 finds a 0 and becomes U+FFFD; from 0xA0 up the
        // byte is its own code point, as 0xE9 is U+00E9.
        if (b < 0x80)
            out.push_back(byte);
        else if (b < 0xA0)
            append_utf8(out, kWindows1252High[b - 0x80] ? kWindows1252High[b - 0x80] : 0xFFFD);
        else
            append_utf8(out, b);
    }
    return out;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset)
{
    std::string label = clean_label(charset);
    if (label.empty())
        return utf8_or_windows_1252(bytes);

    Converter converter = open_converter(label);
    if (!converter)
        return utf8_or_windows_1252(bytes);

    UErrorCode status = U_ZERO_ERROR;
    // This view points at a name held by ICU for the open converter, so it must not be read once
    // converter is replaced below.
    std::string_view canonical = ucnv_getName(converter.get(), &status);
    if (U_FAILURE(status))
        return utf8_or_windows_1252(bytes);
    if (canonical == "US-ASCII")
        return utf8_or_windows_1252(bytes);
    // Text labelled UTF-8 is never reread as Windows-1252, even when some of its bytes are
    // invalid.
    if (canonical == "UTF-8")
        return is_valid_utf8(bytes) ? std::string(bytes) : repair_utf8(bytes);
    if (canonical == "ibm-5348_P100-1997" || canonical == "ISO-8859-1")
        return decode_windows_1252(bytes);
    if (std::string_view superset = superset_of(canonical); !superset.empty()) {
        // If the superset cannot be opened, the converter for the named charset stays in use.
        if (Converter wider = open_converter(std::string(superset)))
            converter = std::move(wider);
    }
    return convert(converter.get(), bytes);
}

} // namespace qm::message
