/*
 * Covers the start-at-login entry and the tray in three layers. The first tests write and remove
 * real desktop files below a temporary configuration directory, including the entry of the earlier
 * name that is swapped for the current one. The tray tests then use fakes to check that the check
 * mark follows the autostart state when the tray is built and after each click. The last ones
 * compare fixed menu and tooltip texts. Output meant for the terminal goes to a stream passed in,
 * so it can be compared exactly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "app/autostart.hpp"
#include "app/desktop_entry.hpp"
#include "app/tray.hpp"
#include "support/env.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_ports.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The application keeps raw pointers to the fakes, so they are declared before it and outlive it.
// The members are public so that a test can set a failure, act, and read the counters.
struct TrayApp {
    qm::test::FakePorts ports;
    qm::test::FakeTray tray;
    qm::test::FakeAutostart autostart;
    qm::AppHandle app = std::make_shared<qm::Application>(
        qm::Application::Ports {&ports.events, &ports.window, &tray, &autostart}, std::vector<std::string> {"q"});
};

} // namespace

TEST(XdgAutostart, AnEntryInTheConfigAutostartDirectoryLaunchingHidden)
{
    qm::test::TempDir tmp;
    qm::test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    qm::app::XdgAutostart autostart({"--hidden"});
    const auto entry = tmp.path() / "autostart" / "Quillmere.desktop";
    EXPECT_EQ(qm::app::XdgAutostart::entry_path(), entry);

    // Compared with false and not negated, because the answer can also be an error, and an error
    // would not equal false.
    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    auto exe = qm::app::current_executable();
    ASSERT_TRUE(exe);
    // The search text includes both line ends, so the Exec line must match as a whole, with the
    // path and the argument each in quotes.
    EXPECT_NE(slurp(entry).find("\nExec=\"" + exe->string() + "\" \"--hidden\"\n"), std::string::npos) << slurp(entry);

    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(autostart.disable()); // already off
}

TEST(XdgAutostart, ErrorsCarryTheSystemText)
{
    qm::test::TempDir tmp;
    qm::test::ScopedEnv env;
    std::ofstream(tmp.path() / "file") << "";
    // The base is a regular file, so the autostart directory cannot be made below it.
    env.set("XDG_CONFIG_HOME", (tmp.path() / "file").string());
    qm::app::XdgAutostart autostart({"--hidden"});
    EXPECT_EQ(autostart.enable(), std::unexpected(qm::AppError::other("Not a directory")));
    // The entry cannot exist below a file: off, not an error.
    EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(LegacyAutostart, TheEarlierEntryIsReplacedByTheCurrentOne)
{
    struct Case {
        const char* name;
        bool legacy_present;
        bool enable_fails;
        bool use_home; // XDG_CONFIG_HOME unset: $HOME/.config
        // Counts attempts, not successes: the failing case expects 1 although autostart stays off.
        int expected_enables;
        bool expected_on;
        const char* expected_output;
    };
    const Case cases[] = {
        {"absent", false, false, false, 0, false, ""},
        {"present", true, false, false, 1, true, ""},
        {"present under HOME", true, false, true, 1, true, ""},
        {"re-enable fails", true, true, false, 1, false, "could not re-enable autostart: not allowed\n"},
    };
    for (const auto& c : cases) {
        qm::test::TempDir tmp;
        qm::test::ScopedEnv env;
        // Not created here, so the "absent" case also covers a configuration directory that does
        // not exist.
        fs::path base = tmp.path() / "config";
        if (c.use_home) {
            env.set("XDG_CONFIG_HOME", std::nullopt);
            env.set("HOME", tmp.path().string());
            base = tmp.path() / ".config";
        } else {
            env.set("XDG_CONFIG_HOME", base.string());
        }
        const auto legacy = base / "autostart" / "Brovan.desktop";
        if (c.legacy_present) {
            fs::create_directories(legacy.parent_path());
            std::ofstream(legacy) << "[Desktop Entry]\n";
        }
        qm::test::FakeAutostart autostart;
        autostart.fail_change = c.enable_fails;
        std::ostringstream out;
        qm::app::replace_legacy_autostart(autostart, out);
        EXPECT_EQ(autostart.changes, c.expected_enables) << c.name;
        EXPECT_EQ(autostart.enabled, c.expected_on) << c.name;
        EXPECT_EQ(out.str(), c.expected_output) << c.name;
        // The old entry goes even when the new one could not be enabled. As the "absent" case
        // shows, a later run then finds nothing to replace and makes no further attempt.
        EXPECT_FALSE(fs::exists(legacy)) << c.name;
    }
}

TEST(Tray, BuildsWithTheMarkFromTheFacility)
{
    qm::test::TempDir tmp;
    qm::test::ScopedEnv env;
    // An empty directory keeps an old entry in the real configuration from switching autostart on
    // during the build.
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    for (bool on : {false, true}) {
        TrayApp t;
        t.autostart.enabled = on;
        std::ostringstream out;
        ASSERT_TRUE(qm::app::build_tray(t.app, out));
        EXPECT_TRUE(t.tray.built);
        EXPECT_EQ(t.tray.checked, on);
        // Building the tray only asks for the state. With no earlier entry present it must not
        // change it.
        EXPECT_EQ(t.autostart.changes, 0);
    }
    // A failing question counts as off; a tray that cannot be built is the error.
    TrayApp t;
    t.autostart.enabled = true;
    // Autostart is really on here, so an unchecked mark below can only come from the failed
    // question.
    t.autostart.fail_query = true;
    t.tray.fail_build = true;
    std::ostringstream out;
    EXPECT_EQ(qm::app::build_tray(t.app, out), std::unexpected(qm::AppError::other("no tray here")));
    t.tray.fail_build = false;
    ASSERT_TRUE(qm::app::build_tray(t.app, out));
    EXPECT_FALSE(t.tray.checked);
    EXPECT_EQ(out.str(), "");

    // The earlier entry switches start at login on, and the item starts checked.
    fs::create_directories(tmp.path() / "autostart");
    // An empty file is enough, because the presence of the entry counts and not its content.
    std::ofstream(tmp.path() / "autostart" / "Brovan.desktop") << "";
    TrayApp legacy;
    ASSERT_TRUE(qm::app::build_tray(legacy.app, out));
    EXPECT_TRUE(legacy.autostart.enabled);
    EXPECT_TRUE(legacy.tray.checked);
}

// A click asks for the state, attempts the opposite and asks again for the mark. With "on" and a
// failing change, the attempt to switch off fails, the second answer is still on, and the mark is
// put back to checked.
TEST(Tray, TheStartAtLoginItemShowsTheStateAfterTheAttempt)
{
    struct Case {
        const char* name;
        bool on;
        bool fail_query;
        bool fail_change;
        bool expected_on;
        bool expected_mark;
        const char* expected_output;
    };
    const Case cases[] = {
        {"off is switched on", false, false, false, true, true, ""},
        {"on is switched off", true, false, false, false, false, ""},
        {"failed switch keeps the mark", true, false, true, true, true, "autostart toggle failed: not allowed\n"},
        {"failed switch while off", false, false, true, false, false, "autostart toggle failed: not allowed\n"},
        // An unreadable state is treated as off: switched on, but the mark still shows off.
        {"unreadable state", true, true, false, true, false, ""},
    };
    for (const auto& c : cases) {
        TrayApp t;
        t.autostart.enabled = c.on;
        t.autostart.fail_query = c.fail_query;
        t.autostart.fail_change = c.fail_change;
        t.tray.checked = !c.expected_mark; // the click flipped it; the handler must set it right
        std::ostringstream out;
        qm::app::on_tray_menu(t.app, "autostart", out);
        // One attempt for each click, whether it succeeds or not.
        EXPECT_EQ(t.autostart.changes, 1) << c.name;
        EXPECT_EQ(t.autostart.enabled, c.expected_on) << c.name;
        EXPECT_EQ(t.tray.checked, c.expected_mark) << c.name;
        EXPECT_EQ(out.str(), c.expected_output) << c.name;
        EXPECT_EQ(t.ports.window.shown, 0) << c.name;
        EXPECT_FALSE(t.tray.quit_status) << c.name;
    }
}

TEST(Tray, OpenQuitAndUnknownItems)
{
    TrayApp t;
    std::ostringstream out;
    qm::app::on_tray_menu(t.app, "open", out);
    EXPECT_EQ(t.ports.window.shown, 1);
    EXPECT_FALSE(t.tray.quit_status);

    // Item names are matched exactly: a capital letter, or the empty name that separators carry,
    // does nothing.
    qm::app::on_tray_menu(t.app, "Quit", out);
    qm::app::on_tray_menu(t.app, "", out);
    EXPECT_FALSE(t.tray.quit_status);
    EXPECT_EQ(t.autostart.changes, 0);
    EXPECT_EQ(t.ports.window.shown, 1);

    qm::app::on_tray_menu(t.app, "quit", out);
    // Equal to 0 only if a status was set at all; before the click it was empty.
    EXPECT_EQ(t.tray.quit_status, 0);
    EXPECT_EQ(out.str(), "");
}

TEST(Tray, MenuAndTooltips)
{
    std::vector<std::pair<std::string, std::string>> menu;
    for (const auto& entry : qm::app::tray_menu())
        menu.emplace_back(entry.id, entry.label);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The entries with an empty name and label are the separators.
    EXPECT_EQ(menu, (Pairs {{"open", "Open Quillmere"}, {"", ""}, {"autostart", "Start at login"}, {"", ""},
                        {"quit", "Quit Quillmere"}}));
    EXPECT_EQ(qm::app::tray_menu()[2].kind, qm::app::TrayMenuEntry::Kind::CheckItem);

    EXPECT_EQ(qm::app::tray_tooltip(0), "Quillmere");
    // The three bytes are the UTF-8 form of a long dash. A count of zero, checked above, leaves
    // out the dash and the number.
    EXPECT_EQ(qm::app::tray_tooltip(1), "Quillmere \xE2\x80\x94 1 unread");
    // The largest 32-bit unsigned value, which would print as -1 if it passed through a signed
    // type of that width.
    EXPECT_EQ(qm::app::tray_tooltip(4294967295u), "Quillmere \xE2\x80\x94 4294967295 unread");
}
