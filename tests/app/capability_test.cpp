// The window capability: which host commands the page may call, from which window.
#include <gtest/gtest.h>

#include "app/description.hpp"

namespace {

// Works on the real description built by describe_app, so a change to the granted commands shows
// up here. A call is allowed only when command, window label and local origin all fit.
TEST(Capability, GrantsThePagesFourCommandsToWindowMainOnly)
{
    const auto description = qm::app::describe_app({});
    const auto& capability = description.capability;
    struct Case {
        const char* command;
        const char* label;
        bool local;
        bool allowed;
    };
    // Each refused row differs from a granted one in a single respect: "Main" shows that labels
    // are case-sensitive, the false flag stands for a remote page, and the trailing space shows
    // that command names are compared exactly.
    const Case cases[] = {
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:window|set_title", "main", true, true},
        {"plugin:opener|open_url", "main", true, true},
        {"plugin:window|set_title", "other", true, false},
        {"plugin:window|set_title", "Main", true, false},
        {"plugin:window|set_title", "main", false, false},
        {"plugin:window|close", "main", true, false},
        {"plugin:dialog|message", "main", true, false},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:window|set_title ", "main", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::app::command_allowed(capability, c.command, c.label, c.local), c.allowed)
            << c.command << " from " << c.label << (c.local ? "" : " (remote)");
    // Holds for the entries as a whole, so a new one cannot widen the context or the windows
    // unnoticed.
    for (const auto& entry : capability) {
        EXPECT_EQ(entry.context, qm::app::ExecutionContext::Local) << entry.name;
        EXPECT_EQ(entry.windows, std::vector<std::string> {"main"}) << entry.name;
    }
    ASSERT_EQ(description.windows.size(), 1u);
    EXPECT_TRUE(description.windows.front().file_drop);
}

} // namespace
