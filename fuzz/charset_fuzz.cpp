// Arbitrary bytes in arbitrary charsets through the decoding to UTF-8.

#include <array>
#include <string>

#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "message/charset.hpp"

namespace {

// Labels mail commonly carries, multi-byte and stateful ones among them; any other name comes
// from the input itself.
constexpr std::array<std::string_view, 24> kCharsets {"", "us-ascii", "utf-8", "UTF8", "iso-8859-1", "latin1",
    "windows-1252", "iso-8859-2", "koi8-r", "windows-1251", "gb2312", "gbk", "gb18030", "big5", "shift_jis",
    "euc-jp", "iso-2022-jp", "euc-kr", "utf-16", "utf-16le", "utf-7", "hz-gb-2312", "x-user-defined", "replacement"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input = qm::fuzz::bytes_of(data + 1, size - 1);
    std::string_view charset;
    std::string_view bytes = input;
    if (data[0] < kCharsets.size()) {
        charset = kCharsets[data[0]];
    } else {
        // "name\0bytes": a charset label of the input's own.
        auto nul = input.find('\0');
        charset = input.substr(0, nul);
        bytes = nul == std::string_view::npos ? std::string_view {} : input.substr(nul + 1);
    }
    qm::fuzz::check(qm::is_valid_utf8(qm::message::decode_to_utf8(bytes, charset)), "decode_to_utf8 is UTF-8");
    qm::fuzz::check(qm::is_valid_utf8(qm::message::decode_windows_1252(bytes)), "decode_windows_1252 is UTF-8");
    std::string repaired = qm::repair_utf8(bytes);
    qm::fuzz::check(qm::is_valid_utf8(repaired), "repair_utf8 is UTF-8");
    qm::fuzz::check(!qm::is_valid_utf8(bytes) || repaired == bytes, "repair_utf8 keeps valid text");
    return 0;
}
