// peek_message and open_message through the dispatcher, against the Dovecot of
// tests/support/dovecot-fixture with the account's password in the keyring of
// tests/support/with-keyring; a scripted server plays what Dovecot will not (a refused STORE,
// another message's FETCH first). Each test works in a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/captured_stderr.hpp"
#include "support/dovecot_account.hpp"
#include "support/fake_imap_server.hpp"

namespace qm::commands {
namespace {

using nlohmann::json;
using test::add_messages;
using test::server_uids;

const std::vector<std::uint32_t> kNone;

// A port on which nothing listens: bound, then closed again.
std::uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

class MessageReading : public test::DovecotAccount {
protected:
    json args(const std::string& folder, std::uint32_t uid) { return {{"account", account()}, {"folder", folder}, {"uid", uid}}; }

    // The view of a command that succeeded; a failure fails the test.
    json view(const std::string& command, const std::string& folder, std::uint32_t uid)
    {
        auto answer = call(command, args(folder, uid));
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer;
        return answer.contains("ok") ? answer["ok"] : json();
    }

    // Caches the folder's headers, as the message list does before a message is opened.
    void sync(const std::string& folder) { EXPECT_TRUE(call("sync_folder", {{"account", account()}, {"folder", folder}}).contains("ok")); }

    std::int64_t raw_count(const std::string& folder)
    {
        return scalar("SELECT COUNT(*) FROM message WHERE mailbox = '" + folder + "' AND raw IS NOT NULL");
    }

    void close_the_account_port() { write_account(account(), "localhost", closed_port()); }
};

TEST_F(MessageReading, CachedMessageOpensFromTheCacheAndIsMarkedReadInTheBackground)
{
    test::create_mailbox("Cached");
    add_messages("Cached", 2);
    sync("Cached");
    EXPECT_EQ(view("peek_message", "Cached", 1)["subject"], "Message 1"); // fetches and stores the bytes
    EXPECT_EQ(view("peek_message", "Cached", 2)["subject"], "Message 2");
    EXPECT_EQ(raw_count("Cached"), 2);
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), (std::vector<std::uint32_t> {1, 2}));
    EXPECT_EQ(server_uids("Cached", "SEEN"), kNone);

    // From now on the cache answers alone.
    close_the_account_port();
    auto opened = view("open_message", "Cached", 1);
    EXPECT_EQ(opened["text"], "Body 1\r\n");
    EXPECT_EQ(opened["from"], "Sender 1 <s1@example.org>");
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), std::vector<std::uint32_t> {2});
    EXPECT_EQ(view("peek_message", "Cached", 2)["messageId"], "m2@example.org");
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), std::vector<std::uint32_t> {2});

    // The write-back reaches the server once the account can be reached again.
    write_account(account(), "localhost", static_cast<std::uint16_t>(std::stoi(test::env_text("QM_DOVECOT_PORT"))));
    sql("UPDATE message SET unread = 1 WHERE mailbox = 'Cached' AND uid = 1");
    view("open_message", "Cached", 1);
    EXPECT_TRUE(test::eventually([] { return server_uids("Cached", "SEEN") == std::vector<std::uint32_t> {1}; }));
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), std::vector<std::uint32_t> {2});
}

TEST_F(MessageReading, RowWithoutBytesIsFetchedOnceAndPeekLeavesSeenAlone)
{
    test::create_mailbox("NoRaw");
    add_messages("NoRaw", 2);
    sync("NoRaw");
    ASSERT_EQ(raw_count("NoRaw"), 0);

    EXPECT_EQ(view("peek_message", "NoRaw", 1)["subject"], "Message 1");
    EXPECT_EQ(raw_count("NoRaw"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'NoRaw' AND uid = 1 AND search_body LIKE '%body 1%'"), 1);
    EXPECT_EQ(server_uids("NoRaw", "SEEN"), kNone);
    EXPECT_EQ(cached_uids("NoRaw", "unread = 1"), (std::vector<std::uint32_t> {1, 2}));

    // open_message queues the \Seen with its cache write, as for a cached body.
    EXPECT_EQ(view("open_message", "NoRaw", 2)["subject"], "Message 2");
    EXPECT_TRUE(test::eventually([] { return server_uids("NoRaw", "SEEN") == std::vector<std::uint32_t> {2}; }));
    EXPECT_EQ(raw_count("NoRaw"), 2);
    EXPECT_EQ(cached_uids("NoRaw", "unread = 1"), std::vector<std::uint32_t> {1});
}

TEST_F(MessageReading, MessageWithoutARowIsFetchedEveryTime)
{
    test::create_mailbox("Uncached");
    add_messages("Uncached", 1);
    EXPECT_EQ(view("open_message", "Uncached", 1)["subject"], "Message 1");
    EXPECT_TRUE(test::eventually([] { return server_uids("Uncached", "SEEN") == std::vector<std::uint32_t> {1}; }));
    EXPECT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Uncached'"), 0);

    close_the_account_port();
    auto again = call("peek_message", args("Uncached", 1));
    EXPECT_EQ(again["err"]["kind"], "network") << again;
}

TEST_F(MessageReading, UidGoneFromTheServerStoresNothing)
{
    test::create_mailbox("Gone");
    add_messages("Gone", 1);
    sync("Gone");
    sql("INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('" + account() + "', 'Gone', 5, 1, 1)");
    const json gone {{"err", {{"kind", "other"}, {"message", "This message no longer exists on the server."}}}};
    EXPECT_EQ(call("peek_message", args("Gone", 5)), gone);
    EXPECT_EQ(call("open_message", args("Gone", 5)), gone);
    EXPECT_EQ(raw_count("Gone"), 0);
    EXPECT_EQ(cached_uids("Gone", "unread = 1"), (std::vector<std::uint32_t> {1, 5}));
    EXPECT_EQ(server_uids("Gone", "SEEN"), kNone);
}

TEST_F(MessageReading, UnparsableMessageEndsUpReadAndFails)
{
    test::create_mailbox("Broken");
    test::add_raw_message("Broken", "");
    sync("Broken");
    ASSERT_EQ(cached_uids("Broken"), std::vector<std::uint32_t> {1});

    const json unparsable {{"err", {{"kind", "other"}, {"message", "Could not parse message."}}}};
    EXPECT_EQ(call("peek_message", args("Broken", 1)), unparsable);
    EXPECT_EQ(server_uids("Broken", "SEEN"), kNone);
    EXPECT_EQ(call("open_message", args("Broken", 1)), unparsable);
    EXPECT_EQ(cached_uids("Broken", "unread = 1"), kNone);
    EXPECT_TRUE(test::eventually([] { return server_uids("Broken", "SEEN") == std::vector<std::uint32_t> {1}; }));
}

TEST_F(MessageReading, MissingAccountAndRefusedLogin)
{
    auto missing = call("peek_message", {{"account", "nobody@example.org"}, {"folder", "INBOX"}, {"uid", 1}});
    EXPECT_EQ(missing, (json {{"err", {{"kind", "needs_setup"}, {"message", "No account nobody@example.org"}}}}));
    store_password("wrong");
    EXPECT_EQ(call("open_message", args("INBOX", 1))["err"]["kind"], "auth");
    auto refused = call("open_message", {{"account", account()}, {"folder", "INBOX"}});
    EXPECT_TRUE(refused["refused"].get<std::string>().starts_with("invalid args `uid` for command `open_message`")) << refused;
}

// save_attachment reaches the message through the same loading: the first call fetches and stores
// the bytes, the next is served by the cache alone.
TEST_F(MessageReading, SaveAttachmentOfAnUncachedMessageFetchesItOnce)
{
    test::create_mailbox("Files");
    test::add_raw_message("Files",
        "Subject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: text/csv\r\n"
        "Content-Disposition: attachment; filename=\"data.csv\"\r\n\r\na,b\r\n--b--\r\n");
    sync("Files");
    ASSERT_EQ(raw_count("Files"), 0);
    test::TempDir dir;
    const auto target = dir.path() / "data.csv";
    const json save {{"account", account()}, {"folder", "Files"}, {"uid", 1}, {"index", 0}};

    ports.file_dialogs.save_answers.push_back("file://" + target.string());
    EXPECT_EQ(call("save_attachment", save), (json {{"ok", target.string()}}));
    EXPECT_EQ(raw_count("Files"), 1);
    EXPECT_EQ(server_uids("Files", "SEEN"), kNone);

    close_the_account_port();
    std::filesystem::remove(target);
    ports.file_dialogs.save_answers.push_back("file://" + target.string());
    EXPECT_EQ(call("save_attachment", save), (json {{"ok", target.string()}}));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b");
    EXPECT_EQ(ports.file_dialogs.save_calls.size(), 2u);
    EXPECT_EQ(ports.file_dialogs.save_calls[0].default_name, "data.csv");
}

// A server that answers another message's flags first and refuses the \Seen store: the message
// still opens, and the write-back's own session drops the refused change with one line.
TEST_F(MessageReading, RefusedSeenStoreIsReportedAndTheMessageOpens)
{
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    store_password("secret");
    const std::string login = "C: A1 LOGIN \"" + account() + "\" \"secret\"";
    test::FakeImapServer server(pki,
        {"S: * OK ready", login, "S: A1 OK in", "C: A2 SELECT \"Shared\"", "S: * 3 EXISTS", "S: A2 OK [READ-ONLY] done",
            "C: A3 UID FETCH 9 (UID BODY.PEEK[])", "S: * 2 FETCH (UID 8 FLAGS (\\Seen))",
            "R: * 3 FETCH (UID 9 BODY[] {22}\\r\\nSubject: Hi\\r\\n\\r\\nThere\\r\\n)\\r\\n", "S: A3 OK done", "C: A4 LOGOUT",
            "S: * BYE", "S: A4 OK bye", "A", "S: * OK ready", login, "S: A1 OK in", "C: A2 SELECT \"Shared\"",
            "S: * 3 EXISTS", "S: A2 OK [READ-ONLY] done", "C: A3 UID STORE 9 +FLAGS.SILENT (\\Seen)",
            "S: A3 NO [READ-ONLY] mailbox is read-only", "C: A4 LOGOUT", "S: * BYE", "S: A4 OK bye"});
    write_account(account(), "localhost", server.port());
    test::CapturedStderr errors;

    auto answer = call("open_message", args("Shared", 9));
    EXPECT_EQ(answer["ok"]["subject"], "Hi") << answer;
    EXPECT_EQ(answer["ok"]["text"], "There\r\n");
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    EXPECT_TRUE(test::eventually([&] { return scalar("SELECT count(*) FROM pending_change") == 0; }));
    ASSERT_EQ(errors.lines().size(), 1u) << errors.text();
    EXPECT_TRUE(errors.lines()[0].starts_with("server update in " + account() + "/Shared dropped: ")) << errors.text();
}

} // namespace
} // namespace qm::commands
