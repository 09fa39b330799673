/*
 * Parses short user-dirs texts with /home/u as the home directory and compares the outcome with
 * the expected path, or with nullopt where the text sets no usable download directory.
 */
#include <gtest/gtest.h>

#include "core/user_dirs.hpp"

namespace qm {
namespace {

TEST(UserDirs, DownloadDirectoryForms)
{
    struct Case {
        const char* text;
        std::optional<std::filesystem::path> dir;
    };
    // The last assignment wins, so a followed by b gives /home/u/b. A value must be quoted and be
    // either absolute or below $HOME/, which is why $HOMEX/d yields nothing.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"  XDG_DOWNLOAD_DIR = \"/data/in box\"\r\n", "/data/in box"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/say \\\"hi\\\"\"", "/home/u/say \"hi\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
        {"#XDG_DOWNLOAD_DIR=\"$HOME/a\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt}, // the desktop's way to turn it off
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/d\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_user_dirs(c.text, "DOWNLOAD", "/home/u"), c.dir) << c.text;
}

} // namespace
} // namespace qm
