/*
 * Starts the real command host as a child process and talks to it over local HTTP, checking the
 * exact JSON text it answers. Each test first creates its own ScopedXdg and writes the settings
 * there, since the host reads them while starting, and then checks that a port was given before it
 * sends anything. Answers come in three forms: "ok" with a value, "err" when the command itself
 * fails, and "refused" when the name or the arguments keep the command from running. Tests of a
 * broken start wait for the exit code and error text instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/asio/read_until.hpp>

#include "support/command_host_process.hpp"
#include "support/scoped_xdg.hpp"

using qm::test::CommandHostProcess;

// Covers one start from old settings to a clean stop: the merge of the old files, the three answer
// forms, the domain checks and the event stream.
TEST(CommandHost, ServesTheDispatcherAfterTheSetupStep)
{
    qm::test::ScopedXdg xdg;
    // The setup step's merge runs in the host: the earliest watched.json form, a plain list.
    xdg.write_config("account.json", R"({"email":"a@b.c","imap_host":"imap.b.c","imap_port":993,"smtp_host":"s"})");
    xdg.write_config("watched.json", R"(["Work"])");
    CommandHostProcess host(QM_COMMAND_HOST);
    // An ASSERT, because every later request needs the port; the host's error output tells why it
    // did not start.
    ASSERT_NE(host.port(), 0) << host.error_output();

    EXPECT_EQ(host.invoke("app_ready"), R"({"ok":null})");
    // The watched list comes from watched.json, while the empty display name and port 465 are
    // defaults for fields account.json lacks.
    EXPECT_EQ(host.invoke("list_accounts"),
        R"({"ok":[{"email":"a@b.c","display_name":"","imap_host":"imap.b.c","imap_port":993,"smtp_host":"s","smtp_port":465,"watched":["Work"],"auth":"password"}]})");
    EXPECT_EQ(host.invoke("google_available"), R"({"ok":true})");
    EXPECT_EQ(host.invoke("google_sign_in_cancel"), R"({"ok":null})");
    // Command names are matched with their case, so this one is unknown.
    EXPECT_EQ(host.invoke("list_Accounts"), R"({"refused":"Command list_Accounts not found"})");
    // A boolean is not converted to the number 1.
    EXPECT_EQ(host.invoke("set_unread_count", {{"count", true}}),
        R"({"refused":"invalid args `count` for command `set_unread_count`: invalid type: boolean `true`, expected u32"})");
    // Sent as a raw request so that args can be an array instead of an object.
    EXPECT_EQ(host.request("POST", "/invoke", R"({"cmd":"set_unread_count","args":[]})"),
        R"({"refused":"invalid args for command `set_unread_count`: expected an object"})");
    // The test wrote only account.json, so accounts.json exists because the host created it.
    EXPECT_TRUE(xdg.config_exists("accounts.json"));
    // The discovery commands check the domain before any request.
    EXPECT_EQ(host.invoke("lookup_mx", {{"domain", "x"}}), R"({"err":{"kind":"other","message":"not a domain: x"}})");
    // The message ends in an empty name: the blanks and the dot are stripped before the domain is
    // checked and reported.
    EXPECT_EQ(host.invoke("lookup_ispdb", {{"domain", " . "}}), R"({"err":{"kind":"other","message":"not a domain: "}})");
    EXPECT_EQ(host.invoke("lookup_domain_config", {{"domain", "a/b.c"}, {"email", "e"}}),
        R"({"err":{"kind":"other","message":"not a domain: a/b.c"}})");

    // The event stream opens with a comment line once the subscription stands.
    boost::asio::io_context io;
    // A plain socket is used because an event stream has no end of response to wait for.
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), host.port()});
    std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(get));
    boost::asio::streambuf buffer;
    // Header lines end in CRLF, so the blank line after them does not contain two newlines in a
    // row. The read therefore runs on past the headers to the end of the first comment line, and
    // one buffer holds both things checked below.
    boost::asio::read_until(socket, buffer, "\n\n");
    std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(head.find(": subscribed\n\n"), std::string::npos);

    // The event socket is still open here, so the exit code also shows that a connected listener
    // does not hold up the stop.
    EXPECT_EQ(host.terminate(), 0);
}

TEST(CommandHost, BrokenSettingsEndTheSetupStep)
{
    qm::test::ScopedXdg xdg;
    // The second "email" key ends at column 21, which is the position the error text gives.
    xdg.write_config("accounts.json", R"([{"email":"a","email":"b","imap_host":"h","imap_port":1}])");
    CommandHostProcess host(QM_COMMAND_HOST);
    // The host ends by itself with 1, so the test waits for it and does not send a stop.
    EXPECT_EQ(host.wait(), 1);
    EXPECT_EQ(host.error_output(), "Failed to setup app: error encountered during setup hook: "
            + (xdg.config_dir() / "accounts.json").string() + ": duplicate field `email` at line 1 column 21\n");
}

// An endpoints file replaces built-in addresses, and a bad one ends the host with 2, unlike the 1
// of broken settings.
TEST(CommandHost, TakesTestEndpointsFromAFile)
{
    qm::test::ScopedXdg xdg;
    // There is no smtp_host here, so the account shows whichever default the host uses.
    xdg.write_config("accounts.json", R"([{"email":"a@b.c","imap_host":"imap.b.c","imap_port":993}])");
    auto endpoints = xdg.config_dir() / "endpoints.json";
    xdg.write_config("endpoints.json", R"({"default_smtp_host":"smtp.stub.test","google_token_url":"http://127.0.0.1:9/token"})");
    {
        // The block destroys this host before the loop below rewrites the same endpoints file.
        CommandHostProcess host(QM_COMMAND_HOST, {"--endpoints", endpoints.string()});
        ASSERT_NE(host.port(), 0) << host.error_output();
        EXPECT_EQ(host.invoke("list_accounts"),
            R"({"ok":[{"email":"a@b.c","display_name":"","imap_host":"imap.b.c","imap_port":993,"smtp_host":"smtp.stub.test","smtp_port":465,"auth":"password"}]})");
    }
    // A field that does not exist, or a value of the wrong type, ends the host before it serves.
    for (const char* text : {R"({"no_such_url":"x"})", R"({"google_token_url":5})", "[]"}) {
        // The three texts are an unknown field, a number where a string belongs, and an array in
        // place of the object.
        xdg.write_config("endpoints.json", text);
        CommandHostProcess host(QM_COMMAND_HOST, {"--endpoints", endpoints.string()});
        EXPECT_EQ(host.wait(), 2) << text;
        // Only the start of the message is compared: the option and the path.
        EXPECT_TRUE(host.error_output().starts_with("--endpoints " + endpoints.string() + ": ")) << host.error_output();
    }
}

TEST(CommandHost, SignOutRemovesAPasswordAccount)
{
    qm::test::ScopedXdg xdg;
    // Two accounts, so that the list afterwards shows that only the named one was removed.
    xdg.write_config("accounts.json",
        R"([{"email":"a@b.c","imap_host":"imap.b.c","imap_port":993},{"email":"d@b.c","imap_host":"imap.b.c","imap_port":993}])");
    CommandHostProcess host(QM_COMMAND_HOST);
    ASSERT_NE(host.port(), 0) << host.error_output();
    EXPECT_EQ(host.invoke("app_ready"), R"({"ok":null})");
    EXPECT_EQ(host.invoke("sign_out", {{"account", "a@b.c"}}), R"({"ok":null})");
    // With no endpoints file, the missing smtp_host is filled with the built-in default.
    EXPECT_EQ(host.invoke("list_accounts"),
        R"({"ok":[{"email":"d@b.c","display_name":"","imap_host":"imap.b.c","imap_port":993,"smtp_host":"smtp.example.io","smtp_port":465,"auth":"password"}]})");
    EXPECT_EQ(host.terminate(), 0);
}

// The host's opener only records: the sign-in's authorisation page is "opened", and the sign-in
// then waits for its redirect until it is cancelled.
TEST(CommandHost, GoogleSignInOpensTheRecordingOpenerAndEndsOnCancel)
{
    qm::test::ScopedXdg xdg;
    CommandHostProcess host(QM_COMMAND_HOST);
    ASSERT_NE(host.port(), 0) << host.error_output();
    EXPECT_EQ(host.invoke("app_ready"), R"({"ok":null})");
    std::string answer;
    // The sign-in answers only when it ends, so it runs on its own thread and leaves this one free
    // to poll and cancel.
    std::thread sign_in([&] { answer = host.invoke("google_sign_in", {{"replaces", nullptr}}); });
    nlohmann::json desktop;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The page is opened some time after the request is sent, so the list is polled until it has
    // an entry or 30 seconds pass.
    do {
        desktop = nlohmann::json::parse(host.request("GET", "/desktop"));
        if (!desktop["opened"].empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(desktop["opened"].size(), 1u) << desktop.dump();
    const auto page = desktop["opened"][0].get<std::string>();
    // The page must send the browser back to a plain http address on this machine, where the
    // sign-in waits.
    EXPECT_NE(page.find("redirect_uri=http"), std::string::npos) << page;
    EXPECT_NE(page.find("127.0.0.1"), std::string::npos) << page;
    EXPECT_EQ(host.invoke("google_sign_in_cancel"), R"({"ok":null})");
    // The other thread writes the answer, so it may be read only after the join.
    sign_in.join();
    EXPECT_EQ(answer, R"({"err":{"kind":"other","message":"Google sign-in was cancelled."}})");
    EXPECT_EQ(host.terminate(), 0);
}

// Save answers are strings and open answers are lists of strings; both accept null as an entry.
// One wrong entry refuses the whole list, and an accepted list is answered with an empty body.
TEST(CommandHost, TakesScriptedDialogAnswersOnlyAsLists)
{
    qm::test::ScopedXdg xdg;
    CommandHostProcess host(QM_COMMAND_HOST);
    ASSERT_NE(host.port(), 0) << host.error_output();
    EXPECT_EQ(host.request("GET", "/desktop"), R"({"opened":[],"picks":[],"saves":[]})");
    const std::string refused = "expected a JSON array of answers";
    EXPECT_EQ(host.request("POST", "/dialogs/save", R"({"answer":"file:///tmp/x"})"), refused);
    EXPECT_EQ(host.request("POST", "/dialogs/save", R"(["file:///tmp/x", 3])"), refused);
    EXPECT_EQ(host.request("POST", "/dialogs/open", R"([["file:///a"], "file:///b"])"), refused);
    EXPECT_EQ(host.request("POST", "/dialogs/save", R"(["file:///tmp/x", null])"), "");
    EXPECT_EQ(host.request("POST", "/dialogs/open", R"([["file:///a", "file:///b"], null])"), "");
    EXPECT_EQ(host.terminate(), 0);
}

TEST(CommandHost, ServesTheAccountCommands)
{
    qm::test::ScopedXdg xdg;
    xdg.write_config("accounts.json", R"([{"email":"a@b.c","imap_host":"imap.b.c","imap_port":993,"smtp_host":"s"}])");
    CommandHostProcess host(QM_COMMAND_HOST);
    ASSERT_NE(host.port(), 0) << host.error_output();
    ASSERT_EQ(host.invoke("app_ready"), R"({"ok":null})");

    // The record the account dialog sends back, as list_accounts gave it; a duplicate is refused
    // before any server is contacted.
    nlohmann::json record = nlohmann::json::parse(
        R"({"email":"A@B.c","display_name":"","imap_host":"imap.b.c","imap_port":993,"smtp_host":"s","smtp_port":465,"watched":null,"auth":"password"})");
    // The address differs from the stored one only in case, so the match ignores case, while the
    // message keeps the spelling that was sent.
    EXPECT_EQ(host.invoke("save_account", {{"account", record}, {"password", "pw"}, {"replaces", nullptr}}),
        R"({"err":{"kind":"other","message":"A@B.c is already added."}})");

    // The blanks around the name are trimmed: list_accounts below gives "Ann".
    EXPECT_EQ(host.invoke("set_display_name", {{"account", "a@b.c"}, {"displayName", "  Ann "}}), R"({"ok":null})");
    EXPECT_EQ(host.invoke("set_display_name", {{"account", "x@b.c"}, {"displayName", "X"}}),
        R"({"err":{"kind":"needs_setup","message":"No account x@b.c"}})");
    // An account without a watched list is reported as watching INBOX.
    EXPECT_EQ(host.invoke("get_watched_folders"), R"({"ok":{"a@b.c":["INBOX"]}})");
    // An unknown account is accepted silently here, whereas set_display_name above answers with an
    // error.
    EXPECT_EQ(host.invoke("set_folder_watched", {{"account", "x@b.c"}, {"folder", "INBOX"}, {"watched", false}}), R"({"ok":null})");
    // This stores a list of just "Work"; the default INBOX is not written into it.
    EXPECT_EQ(host.invoke("set_folder_watched", {{"account", "a@b.c"}, {"folder", "Work"}, {"watched", true}}), R"({"ok":null})");
    EXPECT_EQ(host.invoke("list_accounts"),
        R"({"ok":[{"email":"a@b.c","display_name":"Ann","imap_host":"imap.b.c","imap_port":993,"smtp_host":"s","smtp_port":465,"watched":["Work"],"auth":"password"}]})");
    // Not cached yet, so not reported.
    EXPECT_EQ(host.invoke("get_watched_folders"), R"({"ok":{"a@b.c":["INBOX"]}})");
    EXPECT_EQ(host.terminate(), 0);
}
