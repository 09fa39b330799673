/*
 * Runs the set-up step on fake ports and checks what is left afterwards: the registered state, the
 * open gate, the desktop entry, the tray and how often the window was shown. The fixture first
 * moves HOME to a fresh directory, so the step works on files there unless a test lays its own
 * ScopedXdg over it. A last table needs no files and checks how the argument list is read for a
 * hidden start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/setup.hpp"
#include "support/env.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_ports.hpp"
#include "db/pool.hpp"
#include "support/scoped_xdg.hpp"

using qm::app::launched_hidden;

namespace {

// Keeps the desktop entry, icon and start-at-login files of the set-up step in a fresh directory.
class Setup : public testing::Test {
protected:
    void SetUp() override
    {
        // With these unset the paths fall back to places below HOME, which is why later tests look
        // in .local/share and .cache.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.set(name, std::nullopt);
        env.set("HOME", tmp.path().string());
        // The directory is not created, so a PATH search finds no helper program to start.
        env.set("PATH", (tmp.path() / "no-programs").string());
    }

    qm::test::TempDir tmp;
    qm::test::ScopedEnv env;
};

} // namespace

TEST_F(Setup, RegistersTheStateOpensTheGateAndShowsTheWindow)
{
    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    ASSERT_TRUE(qm::app::setup_app(app));
    auto state = app->state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(qm::ready_gate().is_open());
    EXPECT_EQ(ports.window.shown, 1);

    // A second registration keeps the first state.
    auto other = qm::db::Pool::open(xdg.root() / "other.sqlite");
    ASSERT_TRUE(other);
    // The pool moves into a second state object. The check after it compares pointers, so an equal
    // but different state would fail.
    app->manage(std::make_shared<qm::AppState>(std::move(*other)));
    EXPECT_EQ(app->state(), state);

    qm::app::on_second_instance(app);
    EXPECT_EQ(ports.window.shown, 2);
}

TEST_F(Setup, StaysHiddenWhenLaunchedHidden)
{
    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    auto app = ports.make_app({"/usr/bin/quillmere", "--hidden"});
    ASSERT_TRUE(qm::app::setup_app(app));
    EXPECT_EQ(ports.window.shown, 0);
}

TEST_F(Setup, InstallsTheDesktopEntryAndBuildsTheTray)
{
    qm::test::FakePorts ports;
    qm::test::FakeTray tray;
    qm::test::FakeAutostart autostart;
    autostart.enabled = true;
    // Put together by hand because this test needs its own tray and autostart among the ports.
    auto app = std::make_shared<qm::Application>(
        qm::Application::Ports {&ports.events, &ports.window, &tray, &autostart}, std::vector<std::string> {"q"});
    ASSERT_TRUE(qm::app::setup_app(app));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".local/share/applications/quillmere.desktop"));
    EXPECT_TRUE(tray.built);
    EXPECT_TRUE(tray.checked);
    EXPECT_EQ(ports.window.shown, 1);
}

TEST_F(Setup, ADesktopEntryFailureIsPrintedATrayFailureEndsTheStep)
{
    // A regular file takes the place of the .local directory, so creating anything below it fails
    // with the system text "Not a directory".
    std::ofstream(tmp.path() / ".local") << ""; // the data base cannot be made
    qm::test::FakePorts ports;
    qm::test::FakeTray tray;
    tray.fail_build = true;
    auto app = std::make_shared<qm::Application>(
        qm::Application::Ports {&ports.events, &ports.window, &tray, nullptr}, std::vector<std::string> {"q"});
    testing::internal::CaptureStderr();
    auto result = qm::app::setup_app(app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not install desktop entry/icon: Not a directory\n");
    // The desktop entry failure was only printed, while the tray's error is returned and keeps the
    // window from being shown.
    EXPECT_EQ(result, std::unexpected(qm::AppError::other("no tray here")));
    EXPECT_EQ(ports.window.shown, 0);
}

TEST_F(Setup, ADamagedCacheFileIsRecreatedAndTheStartGoesOn)
{
    const auto cache = tmp.path() / ".cache" / "com.vandrel.quillmere" / "cache.sqlite";
    std::filesystem::create_directories(cache.parent_path());
    // SQLite looks for its header text at offset 0. Here the text sits at offset 4096 behind zero
    // bytes, so the file is refused; an empty file would have passed as a new database.
    std::ofstream(cache, std::ios::binary) << std::string(4096, '\0') << "SQLite format 3";
    qm::test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    testing::internal::CaptureStderr();
    auto result = qm::app::setup_app(app);
    const auto printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(printed.find("cache unusable (cache: file is not a database), recreating " + cache.string() + "\n"), std::string::npos)
        << printed;
    EXPECT_TRUE(app->state());
    EXPECT_EQ(ports.window.shown, 1);
}

TEST(SetupArgs, HiddenMeansExactlyTheWholeArgument)
{
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    const Case cases[] = {
        {{"quillmere"}, false},
        {{"quillmere", "--hidden"}, true},
        {{"--hidden"}, true}, // the program path counts too
        {{"quillmere", "--hidden=1"}, false},
        {{"quillmere", "--Hidden"}, false},
        {{"quillmere", "-hidden"}, false},
        {{"quillmere", "--hidden\xff"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launched_hidden(c.args), c.hidden) << testing::PrintToString(c.args);
}
