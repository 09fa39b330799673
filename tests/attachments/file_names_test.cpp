#include <gtest/gtest.h>

#include <string>

#include "attachments/file_names.hpp"

namespace qm::attachments {
namespace {

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(SanitizeFileName, Table)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"../name", "_name"},
        {"..\\..\\evil.txt", "_.._evil.txt"},
        {"...", "attachment"},
        {"", "attachment"},
        {"   ", "attachment"},
        {". ..", "attachment"}, // dots uncovered by trimming go too
        {" .x ", "x"},
        {"\xE2\x80\x83.hidden\xC2\xA0", "hidden"}, // U+2003 and U+00A0 are white space
        {std::string("a\0b", 3), "a_b"},
        {"a\x7F" "b\x1F" "c", "a_b_c"},
        {"a\xC2\x85" "b", "a_b"}, // U+0085, a C1 control and white space
        {"a\xC2\x9F" "b\xC2\xA0" "c", "a_b\xC2\xA0" "c"},
        {"dir/file\\x", "dir_file_x"},
        {"report.pdf", "report.pdf"},
        {"caf\xC3\xA9 \xFF.txt", "caf\xC3\xA9 \xEF\xBF\xBD.txt"}, // ill-formed bytes repaired
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, KeepsTwoHundredCharactersWithinTheByteLimit)
{
    const std::string long_ascii = repeat("a", 300);
    EXPECT_EQ(sanitize_file_name(long_ascii), repeat("a", 200));
    // Nothing is trimmed after the cut.
    EXPECT_EQ(sanitize_file_name(repeat("b", 199) + " c"), repeat("b", 199) + " ");

    // 200 CJK characters are 600 bytes: cut to whole characters within 255 bytes.
    const std::string cjk = repeat("\xE6\xBC\xA2", 300);
    EXPECT_EQ(sanitize_file_name(cjk), repeat("\xE6\xBC\xA2", 85));
    EXPECT_EQ(sanitize_file_name("x" + cjk), "x" + repeat("\xE6\xBC\xA2", 84));
}

TEST(CheckOpenAllowed, RefusesProgramsAndScripts)
{
    for (const char* name : {"A.EXE", "dir/run.sh", "x.Desktop", "setup.msi", "tool.AppImage", "a.b.PY"}) {
        auto result = check_open_allowed(name);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(),
            AppError::other("\"" + std::string(name)
                + "\" could run code on your computer, so it can't be opened directly. Use Save instead."));
    }
    for (const char* name : {"x.tar.gz", "x", "x.", ".bashrc", ".sh", "..", "sh", "exe/x", "a.exe/..", "a.shx"})
        EXPECT_TRUE(check_open_allowed(name)) << name;
    // The refusal names what it was given: the sanitised name when open_attachment asks.
    EXPECT_EQ(check_open_allowed(sanitize_file_name("../A.EXE")).error().text().substr(0, 8), "\"_A.EXE\"");
}

} // namespace
} // namespace qm::attachments
