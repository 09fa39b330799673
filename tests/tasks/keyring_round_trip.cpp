/*
 * Drives the Tasks commands through the dispatcher and compares each JSON envelope as exact text.
 * A single test carries one state forward: save address and token, choose a workspace, read the
 * settings back, disconnect, then call the API in vain. Each step builds on the one before, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "core/async/runtime.hpp"
#include "secrets/keyring.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

// The commands as the page calls them, over the session's real keyring (run under with-keyring).
namespace {

// Turns the callback into a plain return value: the responder fills the promise and get() blocks
// until it has. The ordered JSON type keeps the keys as they were sent, so dump() can be compared
// literally.
nlohmann::ordered_json call(qm::AppHandle app, const std::string& name, nlohmann::json args)
{
    std::promise<std::string> promise;
    auto future = promise.get_future();
    qm::commands::Invocation invocation {name, std::move(args), app,
        qm::commands::Responder([&promise](std::string envelope) { promise.set_value(std::move(envelope)); })};
    EXPECT_TRUE(qm::commands::invoke_handler(invocation)) << name;
    return nlohmann::ordered_json::parse(future.get());
}

TEST(TasksKeyring, SaveAndDisconnectRoundTrip)
{
    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    auto app = ports.make_app({"quillmere"});

    auto saved = call(app, "save_tasks_settings", {{"serverUrl", "https://tasks.example.org/"}, {"token", " tok-1 "}});
    // The address loses its trailing slash, and the token is stored without the spaces around it.
    EXPECT_EQ(saved.dump(),
        R"({"ok":{"server_url":"https://tasks.example.org","has_token":true,"last_workspace_id":null}})");
    EXPECT_EQ(qm::async::block_on(qm::secrets::get_tasks_token()), qm::Result<std::optional<std::string>>("tok-1"));
    EXPECT_EQ(xdg.read_config("tasks.json").find("tok-1"), std::string::npos);

    EXPECT_EQ(call(app, "set_tasks_workspace", {{"workspaceId", "w1"}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call(app, "get_tasks_settings", nlohmann::json::object()).dump(),
        R"({"ok":{"server_url":"https://tasks.example.org","has_token":true,"last_workspace_id":"w1"}})");

    // Disconnecting removes the token alone; address and workspace stay for the next connection.
    EXPECT_EQ(call(app, "disconnect_tasks", nlohmann::json::object()).dump(),
        R"({"ok":{"server_url":"https://tasks.example.org","has_token":false,"last_workspace_id":"w1"}})");
    EXPECT_EQ(qm::async::block_on(qm::secrets::get_tasks_token()), qm::Result<std::optional<std::string>>(std::nullopt));
    auto refused = call(app, "tasks_api", {{"method", "GET"}, {"path", "/api/v1/me"}});
    EXPECT_EQ(refused.dump(), R"({"err":{"kind":"needs_setup","message":"Tasks is not connected"}})");
}

} // namespace
