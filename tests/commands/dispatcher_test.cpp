/*
 * Checks how a command name and its JSON arguments become exactly one answer: "ok" with a value,
 * "err" when the command ran and failed, or "refused" when its arguments or the application state
 * are missing or unfit. A name the dispatcher does not take is declined, which leaves the
 * responder unanswered. Other tests hold the command table against the wired handlers and check
 * which commands answer before invoke_handler returns. The app starts without an AppState, so a
 * test that needs one calls register_state() first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/async/task.hpp"
#include "settings/accounts.hpp"
#include "support/fake_ports.hpp"
#include "support/scoped_xdg.hpp"

using qm::commands::Run;

namespace {

// Commands run against fake ports and a private configuration directory. The state is left out on
// purpose, because some commands must work without it and others must refuse.
class Dispatcher : public ::testing::Test {
protected:
    // Invokes a command and waits for its one answer; nullopt when the dispatcher declined it.
    std::optional<std::string> call(const std::string& name, nlohmann::json args = nlohmann::json::object())
    {
        auto answers = std::make_shared<std::vector<std::string>>();
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        qm::commands::Invocation invocation {name, std::move(args), app,
            qm::commands::Responder([promise](std::string envelope) { promise->set_value(std::move(envelope)); })};
        const bool taken = qm::commands::invoke_handler(invocation);
        if (!taken) {
            // Declining must not use up the responder, since answering is then up to the caller,
            // as the next line does.
            EXPECT_FALSE(invocation.respond.answered()) << name;
            invocation.respond.refuse("declined");
            return std::nullopt;
        }
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            // An empty string and not nullopt, so a timeout cannot pass for a declined command.
            return std::string();
        }
        return future.get();
    }

    // Whether the command answered before invoke_handler returned.
    bool answers_inline(const std::string& name, nlohmann::json args = nlohmann::json::object())
    {
        // The responder writes to this local through a reference, so use this helper just for
        // commands that answer inline: a later answer would arrive after the variable is gone.
        bool answered = false;
        qm::commands::Invocation invocation {name, std::move(args), app,
            qm::commands::Responder([&answered](std::string) { answered = true; })};
        EXPECT_TRUE(qm::commands::invoke_handler(invocation));
        return answered;
    }

    // A failed ASSERT returns from this helper alone; the test itself goes on without a state.
    void register_state()
    {
        auto pool = qm::db::Pool::open(xdg.root() / "cache.sqlite");
        ASSERT_TRUE(pool) << pool.error().text();
        app->manage(std::make_shared<qm::AppState>(std::move(*pool)));
    }

    qm::test::ScopedXdg xdg;
    qm::test::FakePorts ports;
    qm::AppHandle app = ports.make_app({"quillmere"});
};

} // namespace

TEST(CommandTable, FortyCommandsAndTheTenInlineOnes)
{
    // Sets make the comparison independent of the table's order.
    std::set<std::string_view> names, inline_names;
    for (const auto& info : qm::commands::command_table()) {
        names.insert(info.name);
        if (info.run == Run::Inline)
            inline_names.insert(info.name);
    }
    EXPECT_EQ(names.size(), 40u);
    // Inline commands answer before invoke_handler returns, so moving a command into or out of
    // this group changes when its caller gets the answer.
    EXPECT_EQ(inline_names,
        (std::set<std::string_view> {"list_accounts", "google_available", "google_sign_in_cancel", "set_unread_count",
            "notification_target", "describe_files", "get_image_trust", "set_image_trust", "set_display_name",
            "set_tasks_workspace"}));

    // What is wired runs exactly as the table says.
    for (const auto& wired : qm::commands::wired_commands()) {
        const auto* info = qm::commands::find_command(wired.name);
        // ASSERT, because the next line dereferences the entry.
        ASSERT_NE(info, nullptr) << wired.name;
        EXPECT_EQ(info->run, wired.run) << wired.name;
    }
}

TEST_F(Dispatcher, UnknownAndNotYetBuiltNamesAreDeclined)
{
    // Names must match exactly: a different case, one letter less or more, and a leading space are
    // all declined.
    for (const char* name : {"List_accounts", "list_account", "list_accountss", "", " app_ready", "APP_READY"})
        EXPECT_EQ(call(name), std::nullopt) << name;
}

TEST_F(Dispatcher, ListAccountsAnswersTheFileInWriteOrder)
{
    EXPECT_EQ(call("list_accounts"), R"({"ok":[]})");
    // The input has its keys shuffled, an unknown key "x", and "watched" once filled, once absent
    // and once empty.
    xdg.write_config("accounts.json",
        R"([{"auth":"google","watched":["z","a"],"imap_port":993,"imap_host":"i","email":"a@b","smtp_host":"s","smtp_port":587,"display_name":"A"},
            {"email":"c@d","imap_host":"j","imap_port":143,"smtp_host":"t","x":1},
            {"email":"e@f","imap_host":"k","imap_port":1,"smtp_host":"u","watched":[]}])");
    // The answer is compared as text, so the key order is part of the check. The watched folders
    // come back sorted, "x" is dropped, and missing fields get defaults such as port 465 and
    // "password". An absent "watched" stays absent, while an empty one stays an empty list.
    EXPECT_EQ(call("list_accounts"),
        R"({"ok":[{"email":"a@b","display_name":"A","imap_host":"i","imap_port":993,"smtp_host":"s","smtp_port":587,"watched":["a","z"],"auth":"google"},)"
        R"({"email":"c@d","display_name":"","imap_host":"j","imap_port":143,"smtp_host":"t","smtp_port":465,"auth":"password"},)"
        R"({"email":"e@f","display_name":"","imap_host":"k","imap_port":1,"smtp_host":"u","smtp_port":465,"watched":[],"auth":"password"}]})");
    EXPECT_TRUE(answers_inline("list_accounts"));

    // Valid JSON of the wrong shape: the error has to name the file and the place, here column 2,
    // where the 1 stands after the bracket.
    xdg.write_config("accounts.json", "[1]");
    const auto path = (xdg.config_dir() / "accounts.json").string();
    EXPECT_EQ(call("list_accounts"),
        R"({"err":{"kind":"other","message":")" + path + R"(: invalid type: integer `1`, expected struct AccountConfig at line 1 column 2"}})");
}

TEST_F(Dispatcher, ConstantAndTrayCommands)
{
    EXPECT_EQ(call("google_available"), R"({"ok":true})");
    // The largest u32 is accepted, and an argument the command does not know is ignored.
    EXPECT_EQ(call("set_unread_count", {{"count", 4294967295u}, {"extra", "ignored"}}), R"({"ok":null})");
    // Negative, wrongly typed and missing counts are refused with three different reasons, each
    // naming the argument and the command.
    EXPECT_EQ(call("set_unread_count", {{"count", -1}}),
        R"({"refused":"invalid args `count` for command `set_unread_count`: invalid value: integer `-1`, expected u32"})");
    EXPECT_EQ(call("set_unread_count", {{"count", "3"}}),
        R"({"refused":"invalid args `count` for command `set_unread_count`: invalid type: string \"3\", expected u32"})");
    EXPECT_EQ(call("set_unread_count"),
        R"({"refused":"invalid args `count` for command `set_unread_count`: missing field `count`"})");
    EXPECT_TRUE(answers_inline("google_available"));
    EXPECT_TRUE(answers_inline("set_unread_count", {{"count", 1}}));
}

TEST_F(Dispatcher, SignInCancelNeedsTheStateAndWakesCurrentWaiters)
{
    // Without the state the command is refused and does not crash; the next call shows that a
    // command which needs no state still answers.
    EXPECT_EQ(call("google_sign_in_cancel"),
        R"({"refused":"command google_sign_in_cancel needs the application state, which is not registered yet"})");
    EXPECT_EQ(call("google_available"), R"({"ok":true})");

    register_state();
    EXPECT_EQ(call("google_sign_in_cancel"), R"({"ok":null})");
    EXPECT_TRUE(answers_inline("google_sign_in_cancel"));

    auto state = app->state();
    std::atomic<bool> woken {false};
    // The state and the flag are parameters and not captures because the lambda is a temporary:
    // parameters live on in the coroutine's frame, while captures would die with the closure at
    // the end of this statement.
    auto waiter = qm::async::spawn([](std::shared_ptr<qm::AppState> state, std::atomic<bool>& woken) -> qm::async::Awaitable<void> {
        co_await state->sign_in_cancel.wait();
        woken = true;
    }(state, woken));
    // Nothing is stored for a later waiter, so keep cancelling until the waiter has been reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The waiter may start on another thread after the first cancel, and that cancel would be lost
    // on it. The deadline ends the loop if no cancel gets through.
    while (!woken && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(call("google_sign_in_cancel"), R"({"ok":null})");
        std::this_thread::yield();
    }
    // The coroutine holds a reference to woken, so it must have finished before this function
    // returns.
    waiter.join_blocking();
    EXPECT_TRUE(woken);
}

TEST_F(Dispatcher, AppReadyAnswersOnceTheGateIsOpen)
{
    // Opened first, because app_ready holds back its answer until then. The second call shows that
    // the gate stays open after one answer.
    qm::mark_ready();
    EXPECT_EQ(call("app_ready"), R"({"ok":null})");
    EXPECT_EQ(call("app_ready", {{"unused", 1}}), R"({"ok":null})");
}

namespace {

// A tray that keeps the counts it was given and can be told to fail.
class RecordingTray : public qm::ports::TrayPort {
public:
    qm::Result<void> build(bool) override { return {}; }
    void set_autostart_checked(bool) override {}
    qm::Result<void> set_unread_count(std::uint32_t count) override
    {
        // Checked before recording, so a failed call leaves no entry in counts.
        if (fail)
            return std::unexpected(qm::AppError::other("tray: no icon"));
        counts.push_back(count);
        return {};
    }
    void quit(int) override {}

    bool fail = false;
    std::vector<std::uint32_t> counts;
};

} // namespace

TEST_F(Dispatcher, UnreadCountReachesTheTrayAndItsFailureThePage)
{
    RecordingTray tray;
    // Replaces the fixture's app with one that has this tray; call() picks it up because it passes
    // the member app.
    app = std::make_shared<qm::Application>(
        qm::Application::Ports {&ports.events, &ports.window, &tray}, std::vector<std::string> {"quillmere"});
    EXPECT_EQ(call("set_unread_count", {{"count", 3}}), R"({"ok":null})");
    EXPECT_EQ(call("set_unread_count", {{"count", 0}}), R"({"ok":null})");
    // Zero is passed on like any other count, so the tray hears when nothing is unread.
    EXPECT_EQ(tray.counts, (std::vector<std::uint32_t> {3, 0}));
    tray.fail = true;
    // The tray's failure is an "err" and not a "refused": the arguments were fine and the command
    // did run.
    EXPECT_EQ(call("set_unread_count", {{"count", 1}}), R"({"err":{"kind":"other","message":"tray: no icon"}})");
}
