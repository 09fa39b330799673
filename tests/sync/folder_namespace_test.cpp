// The folder list as list_server_folders reads it from a scripted server: the personal namespace
// from CAPABILITY and NAMESPACE, then LIST.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/async/runtime.hpp"
#include "support/captured_stderr.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"
#include "sync/account_session.hpp"
#include "sync/folder_sync.hpp"

namespace qm::sync {
namespace {

// One scripted server and the folder list it must lead to. Each shape gets its own server and
// login.
struct Shape {
    std::string name;
    std::string capability; // the untagged CAPABILITY line
    // When empty, the script holds no NAMESPACE exchange, so a client that sends the command
    // anyway departs from the script.
    std::optional<std::string> namespace_line; // sent when CAPABILITY lists NAMESPACE
    std::vector<std::string> list; // untagged LIST lines
    // Compared whole, including the sort value that ends each entry.
    std::vector<ServerFolder> expected;
};

// Logs in to the scripted server on localhost:port and reads its folder list.
Result<std::vector<ServerFolder>> folders_of(std::uint16_t port)
{
    settings::AccountConfig account;
    account.email = "me@example.org";
    account.imap_host = "localhost";
    account.imap_port = port;
    // Capturing by reference works because block_on hands back the finished result, so `account`
    // and the lambda itself outlive the coroutine.
    return async::block_on([&]() -> async::Awaitable<Result<std::vector<ServerFolder>>> {
        QM_CO_TRY(auto session, co_await connect_imap(account, Credential::password("pw")));
        co_return co_await list_server_folders(*session);
    }());
}

// Turns a shape into a dialogue, where "C: " lines are what the client must send and "S: " lines
// what the server answers. The mismatches go out through a parameter because the return value
// carries the client's own result; a test has to check both.
Result<std::vector<ServerFolder>> listed_by(const test::TestPki& pki, const Shape& shape, std::vector<std::string>& mismatches)
{
    std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"pw\"", "S: A1 OK in",
        "C: A2 CAPABILITY", "S: " + shape.capability, "S: A2 OK done"};
    // Tags count the client's commands, so LIST is A3, or A4 when a NAMESPACE exchange comes
    // before it.
    int tag = 3;
    if (shape.namespace_line)
        script.insert(script.end(), {"C: A3 NAMESPACE", "S: " + *shape.namespace_line, "S: A3 OK done"}), tag = 4;
    script.push_back("C: A" + std::to_string(tag) + " LIST \"\" *");
    for (const auto& line : shape.list)
        script.push_back("S: " + line);
    script.push_back("S: A" + std::to_string(tag) + " OK done");
    test::FakeImapServer server(pki, script);

    // The client has to run to its end before the mismatches are read, or later departures from
    // the script would be missed.
    auto folders = folders_of(server.port());
    mismatches = server.mismatches();
    return folders;
}

TEST(ServerFolderList, PersonalNamespaceShapes)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    // Names the test authority's file for the TLS client, so it has to be set before the first
    // connection. The certificate is made out to "localhost", the same host name that folders_of()
    // connects to.
    env.set("SSL_CERT_FILE", pki.ca_file);

    const std::vector<std::string> dotted = {R"(* LIST (\HasChildren) "." INBOX)", R"(* LIST () "." INBOX.Trash)",
        R"(* LIST () "." "INBOX.Old Mail")", R"(* LIST () "." INBOX.Sent)"};
    // Read as one hierarchy below INBOX: no roles but INBOX's, everything ranks with it.
    const std::vector<ServerFolder> below_inbox = {{"INBOX", "Inbox", "inbox", 0, 0}, {"INBOX.Old Mail", "Old Mail", std::nullopt, 1, 1},
        {"INBOX.Sent", "Sent", std::nullopt, 1, 2}, {"INBOX.Trash", "Trash", std::nullopt, 1, 3}};
    // The same folders as below_inbox, read below the prefix: Sent and Trash gain their roles,
    // each folder moves up to depth 0, and Trash sorts last.
    const std::vector<ServerFolder> prefixed = {{"INBOX", "Inbox", "inbox", 0, 0}, {"INBOX.Sent", "Sent", "sent", 0, 1},
        {"INBOX.Old Mail", "Old Mail", std::nullopt, 0, 2}, {"INBOX.Trash", "Trash", "trash", 0, 3}};

    // The shapes also pin down that a shared namespace is not taken for the personal one, that the
    // capability matches in lower case, and that the prefix "INBOX" works like "INBOX.". In the
    // reversed list {14} is the byte count of "INBOX.Old Mail", sent as a literal.
    const std::vector<Shape> shapes = {
        {"no NAMESPACE capability", "* CAPABILITY IMAP4rev1 IDLE", std::nullopt, dotted, below_inbox},
        {"no personal namespace", "* CAPABILITY IMAP4rev1 NAMESPACE", R"(* NAMESPACE NIL NIL (("Shared." ".")))", dotted, below_inbox},
        {"empty prefix", "* CAPABILITY IMAP4rev1 NAMESPACE", R"(* NAMESPACE (("" "/")) NIL NIL)",
            {R"(* LIST () "/" Trash)", R"(* LIST () "/" INBOX)", R"(* LIST () "/" "Old Mail")"},
            {{"INBOX", "Inbox", "inbox", 0, 0}, {"Old Mail", "Old Mail", std::nullopt, 0, 1}, {"Trash", "Trash", "trash", 0, 2}}},
        {"prefix INBOX.", "* CAPABILITY IMAP4rev1 namespace", R"(* NAMESPACE (("INBOX." ".")) NIL NIL)", dotted, prefixed},
        {"prefix INBOX. listed in reverse order, names quoted and as a literal", "* CAPABILITY IMAP4rev1 NAMESPACE",
            R"(* NAMESPACE (("INBOX." ".")) NIL NIL)",
            {R"(* LIST () "." "INBOX.Trash")", "* LIST () \".\" {14}\r\nINBOX.Old Mail", R"(* LIST () "." "INBOX.Sent")",
                R"(* LIST (\HasChildren) "." "INBOX")"},
            prefixed},
        {"prefix INBOX without its delimiter", "* CAPABILITY IMAP4rev1 NAMESPACE", R"(* NAMESPACE (("INBOX" ".")) NIL NIL)", dotted,
            prefixed},
        {"prefix INBOX/ with delimiter /", "* CAPABILITY IMAP4rev1 NAMESPACE", R"(* NAMESPACE (("INBOX/" "/")) NIL NIL)",
            {R"(* LIST () "/" INBOX/Junk)", R"(* LIST () "/" INBOX/Drafts)", R"(* LIST () "/" INBOX/Drafts/Old)",
                R"(* LIST () "/" INBOX)"},
            {{"INBOX", "Inbox", "inbox", 0, 0}, {"INBOX/Drafts", "Drafts", "drafts", 0, 1}, {"INBOX/Drafts/Old", "Old", std::nullopt, 1, 2},
                {"INBOX/Junk", "Junk", "junk", 0, 3}}},
    };
    for (const auto& shape : shapes) {
        std::vector<std::string> mismatches;
        auto folders = listed_by(pki, shape, mismatches);
        ASSERT_TRUE(folders) << shape.name << ": " << folders.error();
        EXPECT_EQ(*folders, shape.expected) << shape.name;
        // An empty list means the client sent just the commands of the script, in that order.
        EXPECT_EQ(mismatches, std::vector<std::string> {}) << shape.name;
    }
}

TEST(ServerFolderList, ARefusedOrUnreadableNamespaceListsTheFoldersAsTheyAre)
{
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    // Ends after the client's NAMESPACE command, so that each case can supply its own answer to
    // A3.
    const std::vector<std::string> greeting = {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"pw\"", "S: A1 OK in",
        "C: A2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 NAMESPACE", "S: A2 OK done", "C: A3 NAMESPACE"};

    struct Answer {
        std::vector<std::string> lines;
        // Whether one line on stderr is expected; a plain refusal is to pass silently.
        bool unreadable;
    };
    // Two refusals, then two answers that end in OK but cannot be parsed: one has an unquoted
    // prefix, the other never closes its parentheses. The literal is 12 bytes long, "A4 OK done"
    // plus CR and LF, and carries the tag of the LIST command that follows.
    const Answer answers[] = {
        {{"A3 NO not now"}, false},
        {{"A3 BAD unknown command"}, false},
        {{"* NAMESPACE ((INBOX. \".\")) NIL NIL", "A3 OK done"}, true},
        // The literal is taken whole, so its bytes are not read as the completion.
        {{"* NAMESPACE (({12}\r\nA4 OK done\r\n \".\" NIL NIL", "A3 OK done"}, true},
    };
    for (const auto& answer : answers) {
        const std::string& first = answer.lines.front();
        auto script = greeting;
        for (const auto& line : answer.lines)
            script.push_back("S: " + line);
        // LIST must follow as A4 in each case, which shows that the session goes on after a
        // refused or unreadable answer.
        script.insert(script.end(), {"C: A4 LIST \"\" *", "S: * LIST () \".\" INBOX", "S: * LIST () \".\" INBOX.Trash", "S: A4 OK done"});
        test::FakeImapServer server(pki, script);
        // Has to exist before the client runs, as the message is written while the folders are
        // read.
        test::CapturedStderr err;
        auto folders = folders_of(server.port());
        const std::string logged = err.text();
        ASSERT_TRUE(folders) << first << ": " << app_error_display(folders.error());
        // With no prefix known, INBOX.Trash is an ordinary child of INBOX: depth 1 and no role.
        EXPECT_EQ(*folders, (std::vector<ServerFolder> {{"INBOX", "Inbox", "inbox", 0, 0}, {"INBOX.Trash", "Trash", std::nullopt, 1, 1}}))
            << first;
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << first;
        if (answer.unreadable) {
            EXPECT_TRUE(logged.starts_with("folder list: unreadable NAMESPACE answer")) << logged;
            // Exactly one newline, so the server's CR and LF inside the literal must not split the
            // message over several lines.
            EXPECT_EQ(std::ranges::count(logged, '\n'), 1) << logged;
        } else {
            EXPECT_EQ(logged, "") << first;
        }
    }
}

} // namespace
} // namespace qm::sync
