/*
 * Checks the move of directories from an earlier application name to the current one in the
 * config, cache and data bases, and how the application's own directories are chosen. Each test
 * creates a throwaway home, lays out files or links in it, runs the move and looks at the disk and
 * the printed text. An empty text means that nothing was reported, not that something was moved.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/legacy.hpp"
#include "core/paths.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

namespace {

constexpr const char* kOld = "com.vandrel.brovan";
constexpr const char* kNew = "com.vandrel.quillmere";

void write_file(const fs::path& path, const std::string& text)
{
    // Parents are created first, since opening a stream for writing does not create directories.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A fresh home directory with the three XDG variables unset, so the bases fall back to their
// defaults below HOME. Tests change env afterwards to try other settings.
struct Home {
    TempDir dir;
    ScopedEnv env;
    Home()
    {
        env.set("HOME", dir.path().string());
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("XDG_CACHE_HOME", std::nullopt);
        env.set("XDG_DATA_HOME", std::nullopt);
    }
    fs::path config() const { return dir.path() / ".config"; }
};

std::string run_move()
{
    std::ostringstream out;
    qm::app::move_legacy_dirs(out);
    return out.str();
}

} // namespace

TEST(LegacyMove, MovesAnOldDirectoryInEveryBase)
{
    Home home;
    // These are the default config, cache and data bases below HOME.
    for (auto base : {".config", ".cache", ".local/share"})
        write_file(home.dir.path() / base / kOld / "file", base);
    EXPECT_EQ(run_move(), "");
    for (auto base : {".config", ".cache", ".local/share"}) {
        EXPECT_FALSE(fs::exists(home.dir.path() / base / kOld));
        EXPECT_TRUE(fs::exists(home.dir.path() / base / kNew / "file"));
    }
}

TEST(LegacyMove, LeavesEverythingAloneUnlessOnlyAnOldDirectoryExists)
{
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& config);
        bool old_remains;
    };
    const Case cases[] = {
        {"both exist",
            [](const fs::path& c) {
                // The two directories hold different file names, so a merge would show up as "a"
                // under the new name.
                write_file(c / kOld / "a", "old");
                write_file(c / kNew / "b", "new");
            },
            true},
        {"old is a file", [](const fs::path& c) { write_file(c / kOld, "x"); }, true},
        {"old links to a file",
            [](const fs::path& c) {
                write_file(c / "target", "x");
                fs::create_symlink(c / "target", c / kOld);
            },
            true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        c.prepare(home.config());
        EXPECT_EQ(run_move(), "");
        // Looks at the link itself rather than what it points to, so the check is about the old
        // name still being there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(home.config() / kOld)));
        if (std::string(c.name) == "both exist") {
            EXPECT_TRUE(fs::exists(home.config() / kNew / "b"));
            EXPECT_FALSE(fs::exists(home.config() / kNew / "a"));
        } else {
            // A plain file, or a link to one, must not be carried over to the new name.
            EXPECT_FALSE(fs::exists(home.config() / kNew));
        }
    }
}

TEST(LegacyMove, ALinkToADirectoryIsMovedAsTheLinkItself)
{
    Home home;
    fs::create_directories(home.dir.path() / "elsewhere");
    fs::create_directories(home.config());
    fs::create_directory_symlink(home.dir.path() / "elsewhere", home.config() / kOld);
    EXPECT_EQ(run_move(), "");
    EXPECT_TRUE(fs::is_symlink(home.config() / kNew));
    // The link still points to the same place; the directory behind it was not moved.
    EXPECT_EQ(fs::read_symlink(home.config() / kNew), home.dir.path() / "elsewhere");
}

TEST(LegacyMove, ARelativeValueIsUsedForTheLegacyStepButNotForTheAppDirectories)
{
    Home home;
    // The working directory belongs to the whole process, so it is kept here and put back at the
    // end for later tests.
    auto cwd = fs::current_path();
    fs::current_path(home.dir.path());
    // The move resolves this against the working directory, while app_cache_dir ignores a relative
    // value and uses ".cache" below HOME.
    home.env.set("XDG_CACHE_HOME", "relative-cache");
    write_file(home.dir.path() / "relative-cache" / kOld / "f", "x");
    EXPECT_EQ(run_move(), "");
    EXPECT_TRUE(fs::exists(home.dir.path() / "relative-cache" / kNew / "f"));
    EXPECT_EQ(qm::app_cache_dir().value(), home.dir.path() / ".cache" / kNew);
    fs::current_path(cwd);
}

TEST(LegacyMove, NothingHappensWithoutHomeOrVariables)
{
    Home home;
    home.env.set("HOME", std::nullopt);
    // With neither HOME nor the variable there is no base, so the move has no place to look and
    // stays silent.
    EXPECT_FALSE(qm::xdg_base_dir(qm::XdgBase::Config));
    EXPECT_EQ(run_move(), "");
    // The application's own directories then come from the account entry.
    auto config = qm::app_config_dir();
    ASSERT_TRUE(config);
    // Only the last part is compared, as the rest depends on the account running the tests.
    EXPECT_EQ(config->filename(), kNew);
}

TEST(LegacyMove, AFailedRenameIsReportedAndTheRestGoesOn)
{
    Home home;
    write_file(home.config() / kOld / "a", "x");
    // A second base that can be moved, to show that the failure in config does not stop it.
    write_file(home.dir.path() / ".cache" / kOld / "b", "y");
    // A dangling link at the new name: it reads as absent, yet a directory cannot replace it.
    fs::create_symlink(home.dir.path() / "missing", home.config() / kNew);
    auto out = run_move();
    // The message names both full paths and the system's reason, on one line.
    EXPECT_EQ(out,
        "could not move " + (home.config() / kOld).string() + " to " + (home.config() / kNew).string()
            + ": Not a directory\n");
    EXPECT_TRUE(fs::exists(home.dir.path() / ".cache" / kNew / "b"));
}

TEST(LegacyMove, DeletesTheEarlierDesktopEntryQuietly)
{
    Home home;
    auto entry = home.dir.path() / ".local/share/applications/brovan.desktop";
    qm::app::delete_legacy_desktop_entry(); // absent: nothing happens
    write_file(entry, "[Desktop Entry]\n");
    qm::app::delete_legacy_desktop_entry();
    EXPECT_FALSE(fs::exists(entry));
}

TEST(AppDirs, OnlyAbsoluteVariablesCount)
{
    Home home;
    home.env.set("XDG_CONFIG_HOME", "/etc/xdg-test");
    // An empty variable counts as unset, so the data directory falls back to the default below
    // HOME.
    home.env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(qm::app_config_dir().value(), fs::path("/etc/xdg-test") / kNew);
    EXPECT_EQ(qm::app_data_dir().value(), home.dir.path() / ".local/share" / kNew);
    // An empty HOME is no use either, so the home directory is taken from the account entry; its
    // value varies, so only its presence is checked.
    home.env.set("HOME", "");
    EXPECT_TRUE(qm::app_data_dir().has_value()); // from the account entry
}
