#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

using qm::app::launched_hidden;

TEST(Setup, RegistersTheStateOpensTheGateAndShowsTheWindow)
{
    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});
    ASSERT_TRUE(qm::app::setup_app(app));
    auto state = app->state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(qm::app::ready_gate().is_open());
    EXPECT_EQ(ports.window.shown, 1);

    // A second registration keeps the first state.
    app->manage(std::make_shared<qm::app::AppState>());
    EXPECT_EQ(app->state(), state);

    qm::app::on_second_instance(app);
    EXPECT_EQ(ports.window.shown, 2);
}

TEST(Setup, StaysHiddenWhenLaunchedHidden)
{
    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    auto app = ports.make_app({"/usr/bin/quillmere", "--hidden"});
    ASSERT_TRUE(qm::app::setup_app(app));
    EXPECT_EQ(ports.window.shown, 0);
}

TEST(Setup, HiddenMeansExactlyTheWholeArgument)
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
