/*
 * Checks the desktop entry and icon written under the user's data directory, and the menu cache
 * rebuild that follows a changed entry. The fixture points the data directory and the program
 * search path into a temporary directory, where a stub script records its arguments instead of
 * rebuilding anything. Tests then compare the files and the record. The last test needs no files
 * and checks only how paths are escaped in the entry's text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/desktop_entry.hpp"
#include "app/icons.hpp"
#include "settings/icon_path.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using qm::app::EntryWrite;

namespace {

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller goes on.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A data base in a fresh directory and a search path holding only a recording "kbuildsycoca6".
class DesktopEntry : public testing::Test {
protected:
    void SetUp() override
    {
        env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
        fs::create_directories(tmp.path() / "bin");
        auto stub = tmp.path() / "bin" / "kbuildsycoca6";
        // Appends one line per run, so the number of lines is the number of rebuilds. The shell is
        // named by its full path and echo is built into it, so the stub works with the narrowed
        // PATH.
        put(stub, "#!/bin/sh\necho \"$@\" >> '" + calls_file().string() + "'\n");
        fs::permissions(stub, fs::perms::owner_all);
        env.set("PATH", (tmp.path() / "bin").string());
    }

    fs::path calls_file() const { return tmp.path() / "calls"; }
    fs::path entry() const { return tmp.path() / "data" / "applications" / "quillmere.desktop"; }
    fs::path icon() const { return tmp.path() / "data" / "com.vandrel.quillmere" / "icon.png"; }

    // The rebuild is never waited for by the program, so the test waits for its record.
    std::string wait_for_calls(size_t lines)
    {
        // Polls for up to about ten seconds (1000 times 10 ms). On a timeout the text so far is
        // returned, and the caller's comparison fails showing it.
        for (int i = 0; i < 1000; ++i) {
            auto text = slurp(calls_file());
            if (static_cast<size_t>(std::ranges::count(text, '\n')) >= lines)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return slurp(calls_file());
    }

    qm::test::TempDir tmp;
    // Declared after the directory and so destroyed before it.
    qm::test::ScopedEnv env;
};

} // namespace

TEST_F(DesktopEntry, WritesTheNineLinesAndTheIcon)
{
    auto result = qm::app::write_desktop_files();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, EntryWrite::Rewritten);

    // The Exec line names the running program, here the test binary, so the expected text has to
    // be built at run time.
    auto exe = qm::app::current_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(slurp(entry()),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillmere\n"
        "Comment=Personal email client\n"
        "Exec=\"" + exe->string() + "\"\n"
        "Icon=" + icon().string() + "\n"
        "StartupWMClass=quillmere\n"
        "Categories=Network;Email;\n"
        "NoDisplay=true\n");
    EXPECT_EQ(qm::settings::desktop_icon_path(), icon());

    auto png = qm::app::builtin_desktop_icon();
    EXPECT_EQ(slurp(icon()), std::string(png.begin(), png.end()));
    // A 256 × 256 RGBA PNG: signature, then IHDR with width, height, bit depth 8, colour type 6.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
    // Offset 12 skips the 8 signature bytes and the 4-byte chunk length. The width bytes 0 0 1 0
    // are big-endian 256, and the height is the same. The explicit length 14 is needed because the
    // literal contains zero bytes.
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 26), std::string("IHDR\0\0\1\0\0\0\1\0\x08\x06", 14));
}

TEST_F(DesktopEntry, RewritesAndRebuildsTheMenuCacheOnlyWhenTheEntryChanged)
{
    ASSERT_TRUE(qm::app::install_desktop_entry());
    // Waiting here makes sure the first rebuild is on record before the later steps.
    EXPECT_EQ(wait_for_calls(1), "--noincremental\n");
    const auto written = slurp(entry());

    // An ordinary start: the icon is written again (here it was damaged), the entry left alone.
    put(icon(), "damaged");
    auto again = qm::app::write_desktop_files();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, EntryWrite::Unchanged);
    // Runs the full install over an unchanged entry; the exact two-line record at the end leaves
    // no room for a rebuild from this call.
    ASSERT_TRUE(qm::app::install_desktop_entry());
    auto png = qm::app::builtin_desktop_icon();
    EXPECT_EQ(slurp(icon()), std::string(png.begin(), png.end()));

    // An entry edited by hand is replaced and the cache rebuilt once more.
    put(entry(), written + "Hidden=true\n");
    ASSERT_TRUE(qm::app::install_desktop_entry());
    EXPECT_EQ(slurp(entry()), written);
    EXPECT_EQ(wait_for_calls(2), "--noincremental\n--noincremental\n");
}

TEST_F(DesktopEntry, AMissingMenuCacheProgramIsNoError)
{
    // The search path names a directory that does not exist, so the rebuild program cannot be
    // found, yet the entry must still be written.
    env.set("PATH", (tmp.path() / "nothing-here").string());
    EXPECT_TRUE(qm::app::install_desktop_entry());
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(DesktopEntry, FailsWhenTheDirectoriesCannotBeMade)
{
    // A regular file takes the place of the data directory, so creating anything below it fails.
    put(tmp.path() / "file", "");
    env.set("XDG_DATA_HOME", (tmp.path() / "file").string());
    auto result = qm::app::install_desktop_entry();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), qm::AppError::other("Not a directory"));
}

TEST(DesktopEntryText, EscapesPathsSoTheyCannotChangeTheCommandLine)
{
    struct Case {
        const char* exe;
        const char* exec_line;
        const char* icon;
        const char* icon_line;
    };
    // Exec is escaped twice, first for the quoted argument and then as a string value. A quote
    // gets a backslash, which is then doubled; a single backslash becomes two and then four. Icon
    // gets only the second step, so its backslash becomes two. A percent sign is doubled because
    // it starts a field code in Exec.
    const Case cases[] = {
        {"/usr/bin/quillmere", "Exec=\"/usr/bin/quillmere\"", "/d/icon.png", "Icon=/d/icon.png"},
        {"/opt/a b/q", "Exec=\"/opt/a b/q\"", "/d/a b.png", "Icon=/d/a b.png"},
        {"/opt/\"x\"/q", "Exec=\"/opt/\\\\\"x\\\\\"/q\"", "/d/i.png", "Icon=/d/i.png"},
        {"/opt/$HOME`id`/q", "Exec=\"/opt/\\\\$HOME\\\\`id\\\\`/q\"", "/d/i.png", "Icon=/d/i.png"},
        {"/opt/50%u/q", "Exec=\"/opt/50%%u/q\"", "/d/i.png", "Icon=/d/i.png"},
        {"/opt/a\\b/q", "Exec=\"/opt/a\\\\\\\\b/q\"", "/d/a\\b.png", "Icon=/d/a\\\\b.png"},
        {"/opt/a\nb/q", "Exec=\"/opt/a\\nb/q\"", "/d/a\nb.png", "Icon=/d/a\\nb.png"},
    };
    for (const auto& c : cases) {
        auto text = qm::app::desktop_entry_text(c.exe, c.icon);
        // The newlines on both sides make this match a whole line, not part of one.
        EXPECT_NE(text.find(std::string("\n") + c.exec_line + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\n") + c.icon_line + "\n"), std::string::npos) << text;
        // A newline inside a path must not add a line, which could pass for a key of its own.
        EXPECT_EQ(std::ranges::count(text, '\n'), 9) << text;
    }
}
