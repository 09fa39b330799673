// peek_message and open_message through the dispatcher, against the Dovecot of
// tests/support/dovecot-fixture with the account's password in the keyring of
// tests/support/with-keyring; a scripted server plays what Dovecot will not (a refused STORE,
// another message's FETCH first). Each test works in a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

// These tests put messages on the server, usually let `sync` cache their headers, then run a
// command and compare three places: the JSON answer, the local `message` table and the flags on
// the server. A message gets its bytes stored only if its row exists, so `sync` has to come before
// any check on stored bytes. Moving the account to a closed port afterwards proves that an answer
// came from the cache. Changes to the local table are checked at once, while a `\Seen` written to
// the server comes after the answer and is polled with `eventually`.
const std::vector<std::uint32_t> kNone;

// A port on which nothing listens: bound, then closed again.
std::uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // `getsockname` is then the way to learn which port it chose.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    // The socket address holds the port in network byte order, while the account file needs the
    // plain number.
    return ntohs(address.sin_port);
}

// Adds short forms for the calls these tests repeat. Commands go through the inherited `call`, so
// arguments are parsed and answers wrapped as for a real caller, and `scalar` and `cached_uids`
// look at the table behind them.
class MessageReading : public test::DovecotAccount {
protected:
    // Builds the complete argument set. A test that needs an argument left out or another account
    // writes its own object.
    json args(const std::string& folder, std::uint32_t uid) { return {{"account", account()}, {"folder", folder}, {"uid", uid}}; }

    // The view of a command that succeeded; a failure fails the test.
    json view(const std::string& command, const std::string& folder, std::uint32_t uid)
    {
        // `EXPECT_TRUE` is used because the fatal `ASSERT_` macros cannot return from a function
        // with a result. After a failure the caller gets a null value; indexing it yields null
        // again, so the caller's comparison fails too and the test goes on.
        auto answer = call(command, args(folder, uid));
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer;
        return answer.contains("ok") ? answer["ok"] : json();
    }

    // Caches the folder's headers, as the message list does before a message is opened.
    void sync(const std::string& folder) { EXPECT_TRUE(call("sync_folder", {{"account", account()}, {"folder", folder}}).contains("ok")); }

    // Counts the rows that hold the message bytes; a row known only from its headers has `raw`
    // NULL. The folder name is pasted into the SQL, so it must not contain a single quote.
    std::int64_t raw_count(const std::string& folder)
    {
        return scalar("SELECT COUNT(*) FROM message WHERE mailbox = '" + folder + "' AND raw IS NOT NULL");
    }

    // Rewrites the account to point at a port that refuses connections. Any later command that
    // needs the server fails, so one that succeeds was answered locally.
    void close_the_account_port() { write_account(account(), "localhost", closed_port()); }
};

// Goes through three states in order: the bytes are fetched by peeking, the messages are read with
// the server out of reach, and the server is made reachable again.
TEST_F(MessageReading, CachedMessageOpensFromTheCacheAndIsMarkedReadInTheBackground)
{
    test::create_mailbox("Cached");
    add_messages("Cached", 2);
    sync("Cached");
    EXPECT_EQ(view("peek_message", "Cached", 1)["subject"], "Message 1"); // fetches and stores the bytes
    EXPECT_EQ(view("peek_message", "Cached", 2)["subject"], "Message 2");
    EXPECT_EQ(raw_count("Cached"), 2);
    // Peeking has stored both bodies, yet neither the local unread flag nor the server's `\Seen`
    // has moved.
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), (std::vector<std::uint32_t> {1, 2}));
    EXPECT_EQ(server_uids("Cached", "SEEN"), kNone);

    // From now on the cache answers alone.
    close_the_account_port();
    auto opened = view("open_message", "Cached", 1);
    EXPECT_EQ(opened["text"], "Body 1\r\n");
    EXPECT_EQ(opened["from"], "Sender 1 <s1@example.org>");
    // No polling here: the row is already marked read when `open_message` answers, even though the
    // server cannot be reached.
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), std::vector<std::uint32_t> {2});
    EXPECT_EQ(view("peek_message", "Cached", 2)["messageId"], "m2@example.org");
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), std::vector<std::uint32_t> {2});

    // The write-back reaches the server once the account can be reached again.
    write_account(account(), "localhost", static_cast<std::uint16_t>(std::stoi(test::env_text("QM_DOVECOT_PORT"))));
    // The earlier open already cleared this flag. Setting it again gives the next open an unread
    // row, and so a `\Seen` to send.
    sql("UPDATE message SET unread = 1 WHERE mailbox = 'Cached' AND uid = 1");
    view("open_message", "Cached", 1);
    // The answer does not wait for the server, so the flag is polled. UID 2 was only peeked at and
    // must stay out of the list.
    EXPECT_TRUE(test::eventually([] { return server_uids("Cached", "SEEN") == std::vector<std::uint32_t> {1}; }));
    EXPECT_EQ(cached_uids("Cached", "unread = 1"), std::vector<std::uint32_t> {2});
}

TEST_F(MessageReading, RowWithoutBytesIsFetchedOnceAndPeekLeavesSeenAlone)
{
    test::create_mailbox("NoRaw");
    add_messages("NoRaw", 2);
    sync("NoRaw");
    // The sync stores headers alone. Were the bytes there already, the fetch below would prove
    // nothing.
    ASSERT_EQ(raw_count("NoRaw"), 0);

    EXPECT_EQ(view("peek_message", "NoRaw", 1)["subject"], "Message 1");
    EXPECT_EQ(raw_count("NoRaw"), 1);
    // The step that stores the bytes also makes the body searchable: the text "Body 1" has to be
    // found by a lower-case pattern.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'NoRaw' AND uid = 1 AND search_body LIKE '%body 1%'"), 1);
    EXPECT_EQ(server_uids("NoRaw", "SEEN"), kNone);
    EXPECT_EQ(cached_uids("NoRaw", "unread = 1"), (std::vector<std::uint32_t> {1, 2}));

    // open_message queues the \Seen with its cache write, as for a cached body.
    EXPECT_EQ(view("open_message", "NoRaw", 2)["subject"], "Message 2");
    EXPECT_TRUE(test::eventually([] { return server_uids("NoRaw", "SEEN") == std::vector<std::uint32_t> {2}; }));
    EXPECT_EQ(raw_count("NoRaw"), 2);
    // UID 2 went through `open_message` and is read; UID 1 was only peeked at and is still unread.
    EXPECT_EQ(cached_uids("NoRaw", "unread = 1"), std::vector<std::uint32_t> {1});
}

// There is no `sync` here, so the table has no row for the message. Opening it works and sets
// `\Seen`, but does not create a row.
TEST_F(MessageReading, MessageWithoutARowIsFetchedEveryTime)
{
    test::create_mailbox("Uncached");
    add_messages("Uncached", 1);
    EXPECT_EQ(view("open_message", "Uncached", 1)["subject"], "Message 1");
    EXPECT_TRUE(test::eventually([] { return server_uids("Uncached", "SEEN") == std::vector<std::uint32_t> {1}; }));
    // Waits until the user has no session left on the server, so the background write is over
    // before the table is counted and the port is closed.
    EXPECT_TRUE(test::eventually([] { return !test::user_logged_in(); }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Uncached'"), 0);

    close_the_account_port();
    auto again = call("peek_message", args("Uncached", 1));
    // Without a row there is nothing to fall back on, so even a message opened a moment ago needs
    // the connection.
    EXPECT_EQ(again["err"]["kind"], "network") << again;
}

TEST_F(MessageReading, UidGoneFromTheServerStoresNothing)
{
    test::create_mailbox("Gone");
    add_messages("Gone", 1);
    sync("Gone");
    // The server holds UID 1 alone. This row makes the cache claim a UID 5 that a fetch will not
    // find, with `raw` left NULL so that a fetch is needed.
    sql("INSERT INTO message (account, mailbox, uid, size, unread) VALUES ('" + account() + "', 'Gone', 5, 1, 1)");
    const json gone {{"err", {{"kind", "other"}, {"message", "This message no longer exists on the server."}}}};
    EXPECT_EQ(call("peek_message", args("Gone", 5)), gone);
    EXPECT_EQ(call("open_message", args("Gone", 5)), gone);
    EXPECT_EQ(raw_count("Gone"), 0);
    // The failed open left UID 5 unread: a message that could not be fetched is not marked. UID 1
    // was never touched.
    EXPECT_EQ(cached_uids("Gone", "unread = 1"), (std::vector<std::uint32_t> {1, 5}));
    EXPECT_EQ(server_uids("Gone", "SEEN"), kNone);
}

TEST_F(MessageReading, UnparsableMessageEndsUpReadAndFails)
{
    test::create_mailbox("Broken");
    // An empty message still gets a UID and, after the sync, a row, but it has no header to parse.
    test::add_raw_message("Broken", "");
    sync("Broken");
    ASSERT_EQ(cached_uids("Broken"), std::vector<std::uint32_t> {1});

    const json unparsable {{"err", {{"kind", "other"}, {"message", "Could not parse message."}}}};
    EXPECT_EQ(call("peek_message", args("Broken", 1)), unparsable);
    EXPECT_EQ(server_uids("Broken", "SEEN"), kNone);
    // Unlike a message that is gone, this one was fetched, and only its parsing fails. Opening it
    // therefore marks it read locally and on the server although the answer is an error; the peek
    // before it changed neither.
    EXPECT_EQ(call("open_message", args("Broken", 1)), unparsable);
    EXPECT_EQ(cached_uids("Broken", "unread = 1"), kNone);
    EXPECT_TRUE(test::eventually([] { return server_uids("Broken", "SEEN") == std::vector<std::uint32_t> {1}; }));
}

TEST_F(MessageReading, MissingAccountAndRefusedLogin)
{
    auto missing = call("peek_message", {{"account", "nobody@example.org"}, {"folder", "INBOX"}, {"uid", 1}});
    EXPECT_EQ(missing, (json {{"err", {{"kind", "needs_setup"}, {"message", "No account nobody@example.org"}}}}));
    // Replaces the working password, so the account is found and the login itself is what fails.
    store_password("wrong");
    EXPECT_EQ(call("open_message", args("INBOX", 1))["err"]["kind"], "auth");
    // The `uid` is left out. Such a call is answered under `refused`, not `err`, because the
    // arguments are rejected before the command runs; the wrong password still stored plays no
    // part.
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
    // The index counts attachments, not MIME parts: the text part comes first in the message, yet
    // 0 means `data.csv`.
    const json save {{"account", account()}, {"folder", "Files"}, {"uid", 1}, {"index", 0}};

    // Each save takes one prepared dialog answer. The dialog gives a file URI, while the command
    // answers with the plain path.
    ports.file_dialogs.save_answers.push_back("file://" + target.string());
    EXPECT_EQ(call("save_attachment", save), (json {{"ok", target.string()}}));
    EXPECT_EQ(raw_count("Files"), 1);
    EXPECT_EQ(server_uids("Files", "SEEN"), kNone);

    close_the_account_port();
    // Without the removal, the file read below could be the one the first save left behind.
    std::filesystem::remove(target);
    ports.file_dialogs.save_answers.push_back("file://" + target.string());
    EXPECT_EQ(call("save_attachment", save), (json {{"ok", target.string()}}));
    std::ifstream in(target, std::ios::binary);
    // The line break before the closing boundary belongs to the boundary, so the content ends
    // after "a,b".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b");
    EXPECT_EQ(ports.file_dialogs.save_calls.size(), 2u);
    EXPECT_EQ(ports.file_dialogs.save_calls[0].default_name, "data.csv");
}

// Messages as other mail software writes them, each read once as the server sends it and once
// from the cache, the attachment saved from the cache.
TEST_F(MessageReading, MessagesAsOtherSoftwareWritesThem)
{
    // Begins with Content-Type and ends without a line break, since the one added after it belongs
    // to the outer boundary. The attachment must match this string byte for byte, its first header
    // included.
    const std::string nested_message = "Content-Type: multipart/alternative; boundary=in\r\nTo: c@example.org\r\n"
                                       "Subject: inner\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\ninner body\r\n--in--";
    // The UTF-8 form the encoded file name must decode to, its double quotes kept. A hex escape
    // runs on over every hex digit that follows, so a letter from a to f directly after one would
    // change the byte.
    const std::string quoted_name = "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 \"x\" t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.zip";
    struct Saved {
        // Position in the answer's attachment list, counted from 0: in the digest, 1 is the second
        // message.
        int index;
        std::string bytes;
    };
    // The order matters: a case's UID is its position plus one, and later checks name UIDs 4 and
    // 7. Sizes are those of the decoded content without the line break before the boundary. The
    // first digest part has 23 bytes of From line, 14 of Subject, 2 for the blank line and 5 for
    // "first", which makes 44.
    const struct {
        const char* shape;
        std::string raw;
        json view; // the keys to compare, or the whole error answer
        // Empty for the cases in which no attachment is saved.
        std::optional<Saved> saved;
    } cases[] = {
        {"digest parts without Content-Type are messages",
            "Subject: digest\r\nMIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
            "--d\r\n\r\nFrom: one@example.org\r\nSubject: one\r\n\r\nfirst\r\n"
            "--d\r\n\r\nFrom: two@example.org\r\nSubject: two\r\n\r\nsecond\r\n--d--\r\n",
            {{"text", nullptr},
                {"attachments", {{{"name", "unnamed"}, {"mime", "message/rfc822"}, {"size", 44}},
                                    {{"name", "unnamed"}, {"mime", "message/rfc822"}, {"size", 45}}}}},
            Saved {1, "From: two@example.org\r\nSubject: two\r\n\r\nsecond"}},
        {"a nested message beginning with Content-Type keeps it",
            "Subject: forwarded\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
            "--m\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--m\r\nContent-Type: message/rfc822\r\n\r\n"
                + nested_message + "\r\n--m--\r\n",
            {{"text", "see below"},
                {"attachments", {{{"name", "unnamed"}, {"mime", "message/rfc822"}, {"size", nested_message.size()}}}}},
            Saved {0, nested_message}},
        {"an encoded-word name holding a double quote",
            "Subject: name\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
            "--m\r\nContent-Type: text/plain\r\n\r\nattached\r\n--m\r\nContent-Type: application/zip\r\n"
            "Content-Disposition: attachment;\r\n filename=\"=?utf-8?b?w6FydsOtenTFsXLFkSAieCIgdMO8a8O2cmbDunLDs2fDqXAuemlw?=\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nUEsFBg==\r\n--m--\r\n",
            {{"attachments", {{{"name", quoted_name}, {"mime", "application/zip"}, {"size", 4}}}}},
            Saved {0, "PK\x05\x06"}},
        {"display names with an empty address",
            "From: Mail System <>\r\nTo: Postmaster <>, \"Bob, B.\" <bob@example.org>, <>\r\n"
            "Cc: undisclosed: Desk <>;\r\nSubject: bounce\r\n\r\nbounced\r\n",
            {{"from", "Mail System"}, {"fromAddress", nullptr}, {"to", {"Postmaster", "\"Bob, B.\" <bob@example.org>"}},
                {"cc", {"Desk"}}, {"text", "bounced\r\n"}},
            std::nullopt},
        {"an unreadable Content-Type is plain text",
            "Subject: odd type\r\nMIME-Version: 1.0\r\nContent-Type: text\r\n\r\nplain words\r\n",
            {{"text", "plain words\r\n"}, {"attachments", json::array()}}, std::nullopt},
        {"a message of 20 bytes", "Subject: ab\r\n\r\nhi!\r\n", {{"subject", "ab"}, {"text", "hi!\r\n"}}, std::nullopt},
        {"a header block beginning with white space",
            " stray line\r\nFrom: a@example.org\r\nSubject: leading space\r\nMessage-ID: <lead@example.org>\r\n\r\n"
            "still readable\r\n",
            {{"subject", "leading space"}, {"from", "a@example.org"}, {"messageId", "lead@example.org"},
                {"text", "still readable\r\n"}},
            std::nullopt},
        {"nothing but a stray line is no message", " only a stray line\r\n",
            {{"err", {{"kind", "other"}, {"message", "Could not parse message."}}}}, std::nullopt},
    };
    test::create_mailbox("Shapes");
    // Appending one by one to a new folder gives the UIDs 1, 2, 3 and so on, in the order of the
    // table.
    for (const auto& c : cases)
        test::add_raw_message("Shapes", c.raw);
    sync("Shapes");
    // Even the case that is no message must get a row; otherwise the loops below would pair UIDs
    // with the wrong cases.
    ASSERT_EQ(cached_uids("Shapes").size(), std::size(cases));

    // Compares an error answer whole, but a success only in the keys the case lists. As the lambda
    // returns nothing it may use `ASSERT_TRUE`, which leaves just the lambda, so the loop goes on
    // to the next case.
    auto check = [](const json& answer, const json& expected) {
        if (expected.contains("err")) {
            EXPECT_EQ(answer, expected);
            return;
        }
        ASSERT_TRUE(answer.contains("ok")) << answer;
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(answer["ok"][key], value) << key;
    };
    // First pass: no bytes are stored yet, so each peek fetches from the server and stores what it
    // got.
    for (std::uint32_t uid = 1; uid <= std::size(cases); ++uid) {
        SCOPED_TRACE(cases[uid - 1].shape);
        check(call("peek_message", args("Shapes", uid)), cases[uid - 1].view);
    }
    // Includes the case that failed to parse: its bytes are kept all the same.
    EXPECT_EQ(raw_count("Shapes"), static_cast<std::int64_t>(std::size(cases)));

    // Read already, so that opening them starts no write-back to the closed port.
    sql("UPDATE message SET unread = 0 WHERE mailbox = 'Shapes'");
    close_the_account_port();
    test::TempDir dir;
    // Second pass, from the stored bytes alone. The expectations are the same, so a message has to
    // read alike from either source, the parse error included.
    for (std::uint32_t uid = 1; uid <= std::size(cases); ++uid) {
        const auto& c = cases[uid - 1];
        SCOPED_TRACE(c.shape);
        check(call("open_message", args("Shapes", uid)), c.view);
        if (!c.saved)
            continue;
        // A name for each UID keeps one case from reading the file another has saved.
        const auto target = dir.path() / ("saved-" + std::to_string(uid));
        ports.file_dialogs.save_answers.push_back("file://" + target.string());
        const json save {{"account", account()}, {"folder", "Shapes"}, {"uid", uid}, {"index", c.saved->index}};
        EXPECT_EQ(call("save_attachment", save), (json {{"ok", target.string()}}));
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.saved->bytes);
    }
    // Cases 1 to 3 are the ones that save, so the third dialog call belongs to the encoded name.
    // The dialog is offered the name with its double quotes.
    EXPECT_EQ(ports.file_dialogs.save_calls.at(2).default_name, quoted_name);

    // The message list reads the same header blocks.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Shapes' AND uid = 4 AND from_name = 'Mail System'"
                     " AND from_address IS NULL AND to_display = 'Postmaster, Bob, B.'"),
        1);
    // UID 7 is the case whose header block starts with a stray indented line; the headers after it
    // must reach the table as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE mailbox = 'Shapes' AND uid = 7 AND subject = 'leading space'"
                     " AND from_address = 'a@example.org'"),
        1);
}

// A server that answers another message's flags first and refuses the \Seen store: the message
// still opens, and the write-back's own session drops the refused change with one line.
TEST_F(MessageReading, RefusedSeenStoreIsReportedAndTheMessageOpens)
{
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path().string(), {"localhost"});
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", pki.ca_file);
    // Has to match the password in the scripted LOGIN line below.
    store_password("secret");
    const std::string login = "C: A1 LOGIN \"" + account() + "\" \"secret\"";
    // The script covers two connections, the second beginning at "A": one fetches the message, the
    // other tries to store the flag. The reply for UID 8 must be passed over and UID 9 taken. Its
    // literal is 22 bytes: 13 for the Subject line, 2 for the blank line and 7 for "There" with
    // its line break.
    test::FakeImapServer server(pki,
        {"S: * OK ready", login, "S: A1 OK in", "C: A2 SELECT \"Shared\"", "S: * 3 EXISTS", "S: A2 OK [READ-ONLY] done",
            "C: A3 UID FETCH 9 (UID BODY.PEEK[])", "S: * 2 FETCH (UID 8 FLAGS (\\Seen))",
            "R: * 3 FETCH (UID 9 BODY[] {22}\\r\\nSubject: Hi\\r\\n\\r\\nThere\\r\\n)\\r\\n", "S: A3 OK done", "C: A4 LOGOUT",
            "S: * BYE", "S: A4 OK bye", "A", "S: * OK ready", login, "S: A1 OK in", "C: A2 SELECT \"Shared\"",
            "S: * 3 EXISTS", "S: A2 OK [READ-ONLY] done", "C: A3 UID STORE 9 +FLAGS.SILENT (\\Seen)",
            "S: A3 NO [READ-ONLY] mailbox is read-only", "C: A4 LOGOUT", "S: * BYE", "S: A4 OK bye"});
    write_account(account(), "localhost", server.port());
    // Has to be in place before the command, because the background write may print as soon as the
    // call returns.
    test::CapturedStderr errors;

    auto answer = call("open_message", args("Shared", 9));
    EXPECT_EQ(answer["ok"]["subject"], "Hi") << answer;
    EXPECT_EQ(answer["ok"]["text"], "There\r\n");
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    // The refused change must leave the queue and not wait there for another attempt.
    EXPECT_TRUE(test::eventually([&] { return scalar("SELECT count(*) FROM pending_change") == 0; }));
    // Fatal on failure, since the next line reads the first element.
    ASSERT_EQ(errors.lines().size(), 1u) << errors.text();
    EXPECT_TRUE(errors.lines()[0].starts_with("server update in " + account() + "/Shared dropped: ")) << errors.text();
}

} // namespace
} // namespace qm::commands
