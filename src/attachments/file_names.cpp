#include "attachments/file_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/utf8.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qm::attachments {
namespace {

constexpr std::size_t kMaxNameChars = 200;

constexpr std::array<std::string_view, 32> kRefusedExtensions = {"desktop", "sh", "bash", "zsh", "fish", "csh", "run",
    "bin", "appimage", "deb", "rpm", "flatpakref", "snap", "jar", "py", "pl", "rb", "php", "js", "jse", "vbs", "ps1",
    "exe", "msi", "bat", "cmd", "com", "scr", "lnk", "reg", "elf", "out"};

bool replaced_by_underscore(UChar32 c) { return c == '/' || c == '\\' || c < 32 || (c >= 127 && c <= 159); }

// The offset just past the first `count` characters of well-formed UTF-8.
std::size_t offset_after_chars(std::string_view text, std::size_t count)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    for (std::size_t n = 0; n < count && offset < length; ++n)
        U8_FWD_1(s, offset, length);
    return static_cast<std::size_t>(offset);
}

// The last component of a path as the file system reads it: empty and "." components do not
// count; none when nothing is left.
std::string_view last_component(std::string_view path)
{
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty() && last != ".")
            return last;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
    return {};
}

} // namespace

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto end = static_cast<std::int32_t>(max_bytes);
    // Back to the start of the character that the cut falls into, unless the cut is on a boundary.
    U8_SET_CP_START(s, 0, end);
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string sanitize_file_name(std::string_view text)
{
    const std::string repaired = repair_utf8(text);
    const auto* s = reinterpret_cast<const std::uint8_t*>(repaired.data());
    const auto length = static_cast<std::int32_t>(repaired.size());
    std::string mapped;
    mapped.reserve(repaired.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (replaced_by_underscore(c))
            mapped.push_back('_');
        else
            mapped.append(repaired, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }

    // Trimming may uncover dots (". .x") and removing dots may uncover white space: repeat until
    // the name is stable, so that no result starts with ".".
    std::string_view name = mapped;
    for (;;) {
        std::string_view next = trim_white_space(name);
        next.remove_prefix(std::min(next.find_first_not_of('.'), next.size()));
        next = trim_white_space(next);
        if (next == name)
            break;
        name = next;
    }
    if (name.empty())
        return "attachment";
    name = name.substr(0, offset_after_chars(name, kMaxNameChars));
    return std::string(cut_to_bytes(name, kMaxNameBytes));
}

Result<void> check_open_allowed(std::string_view name)
{
    const std::string_view component = last_component(name);
    const auto dot = component.rfind('.');
    if (component == ".." || dot == std::string_view::npos || dot == 0)
        return {};
    const std::string extension = lower_case(component.substr(dot + 1));
    if (std::find(kRefusedExtensions.begin(), kRefusedExtensions.end(), extension) == kRefusedExtensions.end())
        return {};
    return std::unexpected(AppError::other(
        "\"" + std::string(name) + "\" could run code on your computer, so it can't be opened directly. Use Save instead."));
}

} // namespace qm::attachments
