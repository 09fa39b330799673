// send_message through the dispatcher: the account and its password in the keyring of
// tests/support/with-keyring, the replied or forwarded message on the Dovecot of
// tests/support/dovecot-fixture, the outgoing server the aiosmtpd of tests/support/smtp-fixture.
// Each test works in a folder of its own (INBOX only for the default source folder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "oauth/token_cache.hpp"
#include "support/captured_stderr.hpp"
#include "support/dovecot_account.hpp"
#include "support/smtp_fixture.hpp"
#include "support/test_pki.hpp"

namespace qm::commands {
namespace {

using nlohmann::json;
using test::server_uids;

// These tests send a draft through the dispatcher and check what the outgoing server received,
// what the command answered and, for replies, whether the source message was flagged on the IMAP
// server. Each test starts an SMTP fixture and calls `use` to point the account at it before it
// sends. Faults in the files, the account or the secret must show before any connection is made.
// The `\Answered` flag is written after a successful send and does not hold up the answer, so it
// is polled.
const std::vector<std::uint32_t> kNone;

// One body text and two attachments. The second attachment's type has no slash and cannot be read
// as a MIME type, which tests that a forward still carries such a part.
const std::string kForwarded = "From: Sender <s@example.org>\r\n"
                               "To: me@example.org\r\n"
                               "Subject: Report\r\n"
                               "Message-ID: <report@example.org>\r\n"
                               "MIME-Version: 1.0\r\n"
                               "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                               "\r\n"
                               "--b1\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n"
                               "See attached.\r\n"
                               "--b1\r\n"
                               "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                               "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n"
                               "\r\n"
                               "JVBERi0xLjQgdGVzdA==\r\n"
                               "--b1\r\n"
                               "Content-Type: x-broken\r\n"
                               "Content-Disposition: attachment; filename=\"odd.bin\"\r\n"
                               "\r\n"
                               "odd\r\n"
                               "--b1--\r\n";

// One certificate set serves the whole suite, while files and SMTP servers belong to a single
// test. `smtp_options`, `use` and `send` are meant to be called in that order.
class SendMessage : public test::DovecotAccount {
protected:
    // The outgoing server's certificate is trusted beside the Dovecot's.
    static void SetUpTestSuite()
    {
        s_dir = new test::TempDir;
        // Covers both the name and the address, so the certificate matches whichever of the two a
        // connection uses.
        s_pki = new test::TestPki(test::make_test_pki(s_dir->path().string(), {"localhost", "127.0.0.1"}));
        const auto bundle = s_dir->path() / "trusted.pem";
        {
            // The inner block closes the stream, so the bundle is completely written before
            // anything reads it.
            std::ofstream out(bundle);
            // The line break keeps the two certificates apart even if the first file does not end
            // with one.
            out << std::ifstream(test::env_text("QM_DOVECOT_CA")).rdbuf() << '\n' << std::ifstream(s_pki->ca_file).rdbuf();
        }
        // The variable names a single file, yet one send may talk to both servers, so that file
        // has to hold both certificates.
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // Goes back to the Dovecot's certificate alone before the directory with the bundle is
        // deleted; suites run later in the same process would otherwise be pointed at a missing
        // file.
        setenv("SSL_CERT_FILE", test::env_text("QM_DOVECOT_CA").c_str(), 1);
        delete s_pki;
        delete s_dir;
    }

    test::SmtpFixture::Options smtp_options()
    {
        test::SmtpFixture::Options options;
        // The account has one stored password for both servers, so the fixture must accept the
        // IMAP login.
        options.user = account();
        options.password = test::env_text("QM_DOVECOT_PASSWORD");
        return options;
    }
    // Points the account's outgoing server at the fixture.
    void use(const test::SmtpFixture& smtp, const std::string& auth = "password")
    {
        // Replaces the whole account list with this one entry. The IMAP half still points at the
        // Dovecot, where forwarded messages are read and replies are flagged.
        json entry {{"email", account()}, {"imap_host", "localhost"},
            {"imap_port", std::stoi(test::env_text("QM_DOVECOT_PORT"))}, {"smtp_host", smtp.host()},
            {"smtp_port", smtp.port()}, {"auth", auth}};
        xdg.write_config("accounts.json", json::array({entry}).dump());
    }

    json draft(json change = json::object())
    {
        json out {{"account", account()}, {"to", "You <you@example.net>"}, {"cc", ""}, {"bcc", ""}, {"subject", "Hello"},
            {"body", "Hi.\n"}};
        // Replaces whole top-level values and adds keys the base lacks, so a test names just what
        // differs from a plain message.
        out.update(change);
        return out;
    }
    json send(json change = json::object()) { return call("send_message", {{"draft", draft(std::move(change))}}); }

    // A sparse file of `size` bytes in the test's directory.
    std::string sparse(const std::string& name, std::uintmax_t size)
    {
        const auto path = m_files.path() / name;
        // `resize_file` needs an existing file. Growing an empty one writes no data, and the added
        // range reads as zero bytes.
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
        return path.string();
    }

    static void expect_error(const json& answer, const std::string& kind, const std::string& message)
    {
        // Stops this helper alone; the calling test continues with its next check.
        ASSERT_TRUE(answer.contains("err")) << answer;
        EXPECT_EQ(answer["err"]["kind"], kind) << answer;
        EXPECT_EQ(answer["err"]["message"], message) << answer;
    }

    static inline test::TempDir* s_dir = nullptr;
    static inline test::TestPki* s_pki = nullptr;
    // Created anew for each test, so different tests may use the same file names.
    test::TempDir m_files;
};

// A forward's attachments come on top of the limit: they are not counted.
TEST_F(SendMessage, FilesSummingToTheLimitAreSentWhole)
{
    test::create_mailbox("AtLimit");
    test::add_raw_message("AtLimit", kForwarded);
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    const auto a = sparse("a.bin", 10485760);
    // 10485760 and 5242880 bytes make exactly 15728640, or 15 times 1048576: the limit itself is
    // still allowed.
    const auto b = sparse("b.txt", 15728640 - 10485760);
    EXPECT_EQ(send({{"attachments", {a, b}}, {"forwardUid", 1}, {"sourceFolder", "AtLimit"}}), json({{"ok", nullptr}}));

    auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["rcpt_tos"], json({"you@example.net"}));
    const auto& parts = messages[0]["parsed"]["parts"];
    // The multipart container is part 0 and the body part 1. The draft's two files follow as 2 and
    // 3, then the forwarded message's two attachments as 4 and 5.
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[4]["filename"], "report.pdf");
    EXPECT_EQ(parts[2]["filename"], "a.bin");
    EXPECT_EQ(parts[3]["filename"], "b.txt");
    // Base64 of n zero bytes: "A" for every 6 bits, padded.
    EXPECT_EQ(parts[2]["content_base64"].get<std::string>().size(), 10485760u / 3 * 4 + 4);
    EXPECT_EQ(messages[0]["parsed"]["defects"], json::array());
    EXPECT_EQ(smtp.events("auth").at(0)["mechanism"], "PLAIN");
}

TEST_F(SendMessage, FilesOverTheLimitFailBeforeAnyConnection)
{
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    // One byte over the limit already fails, though the figure still reads 15.0. The other sums
    // are exactly 15.75 and 15.25 times 1048576 and show as 15.8 and 15.2, so a tie goes to the
    // even digit.
    const struct {
        std::vector<std::uintmax_t> sizes;
        const char* figure;
    } cases[] = {
        {{15728640, 1}, "15.0"},
        {{10485760, 6029312}, "15.8"},
        {{10485760, 5505024}, "15.2"},
    };
    for (const auto& c : cases) {
        json paths = json::array();
        // The figure and the position together give each file its own name, as all cases share one
        // directory.
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            paths.push_back(sparse(std::string(c.figure) + "-" + std::to_string(i), c.sizes[i]));
        expect_error(send({{"attachments", paths}}), "other",
            std::string("Attachments are ") + c.figure + " MB; the limit is 15 MB in total.");
    }
    EXPECT_TRUE(smtp.events("connect").empty());
}

TEST_F(SendMessage, UnusableFilesFailBeforeAnyReadOrConnection)
{
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    const auto fifo = (m_files.path() / "fifo").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto missing = (m_files.path() / "missing.txt").string();

    // The FIFO comes first: had it been read before every path was examined, its error would show.
    expect_error(send({{"attachments", {fifo, missing}}}), "other", missing + ": No such file or directory");
    // Alone it passes the size check and fails at once when it is read, without blocking.
    expect_error(send({{"attachments", {fifo}}}), "other", fifo + ": not a regular file");
    EXPECT_TRUE(smtp.events("connect").empty());
}

TEST_F(SendMessage, ReplyWithoutSourceFolderIsMarkedAnsweredInInbox)
{
    test::add_messages("INBOX", 1);
    // INBOX is shared with other tests and may already hold messages, so the UID just added is
    // looked up, not assumed to be 1.
    const auto uid = server_uids("INBOX").back();
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    EXPECT_EQ(send({{"inReplyTo", "m1@example.org"}, {"references", {"m1@example.org"}}, {"replyToUid", uid},
                  {"sourceFolder", nullptr}}),
        json({{"ok", nullptr}}));
    EXPECT_TRUE(test::eventually([&] { return server_uids("INBOX", "ANSWERED") == std::vector<std::uint32_t> {uid}; }));
    auto headers = smtp.messages().at(0)["parsed"]["headers"];
    // The draft gives the message ID bare; the header must carry it in angle brackets.
    EXPECT_NE(std::find(headers.begin(), headers.end(), json({"In-Reply-To", "<m1@example.org>"})), headers.end());
}

TEST_F(SendMessage, ForwardAndReplyCarriesTheAttachmentsAndMarksTheMessage)
{
    test::create_mailbox("Forwarded");
    test::add_raw_message("Forwarded", kForwarded);
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    const auto file = sparse("notes.txt", 3);
    // Both UIDs name the same message: one asks for its attachments, the other for the `\Answered`
    // flag.
    EXPECT_EQ(send({{"forwardUid", 1}, {"replyToUid", 1}, {"sourceFolder", "Forwarded"}, {"attachments", {file}}}),
        json({{"ok", nullptr}}));

    const auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& parts = messages[0]["parsed"]["parts"];
    // The container, the body, one file and two forwarded attachments.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[2]["filename"], "notes.txt"); // the files first
    EXPECT_EQ(parts[3]["filename"], "report.pdf");
    EXPECT_EQ(parts[3]["content_type"], "application/pdf");
    // The same base64 text as in `kForwarded`, so the attachment's bytes came through unchanged.
    EXPECT_EQ(parts[3]["content_base64"], "JVBERi0xLjQgdGVzdA==");
    EXPECT_EQ(parts[4]["filename"], "odd.bin");
    EXPECT_EQ(parts[4]["content_type"], "text/plain"); // an unreadable type is plain text (RFC 2045 §5.2)
    EXPECT_TRUE(test::eventually([] { return server_uids("Forwarded", "ANSWERED") == std::vector<std::uint32_t> {1}; }));
}

TEST_F(SendMessage, FailedSendLeavesTheRepliedMessageUnmarked)
{
    test::create_mailbox("Refused");
    test::add_messages("Refused", 1);
    auto options = smtp_options();
    // The server takes the login and the envelope and refuses at DATA, so the failure comes late
    // in the send.
    options.replies = {"DATA=554 5.7.1 Message refused"};
    test::SmtpFixture smtp(*s_pki, options);
    use(smtp);
    expect_error(send({{"replyToUid", 1}, {"sourceFolder", "Refused"}}), "other",
        "outgoing server 127.0.0.1: permanent error (554): 5.7.1 Message refused");
    // Checked without polling: the flag is written only after a successful send, so there is no
    // background work to wait for.
    EXPECT_EQ(server_uids("Refused", "ANSWERED"), kNone);
}

TEST_F(SendMessage, FailedWriteBackStillAnswersNullAndPrintsTheLine)
{
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    test::CapturedStderr err;
    // The mail has gone out by the time the flag fails, so the answer stays a success and the
    // missing folder is reported on stderr alone.
    EXPECT_EQ(send({{"replyToUid", 7}, {"sourceFolder", "NoSuchFolder"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(smtp.messages().size(), 1u);
    const std::string prefix = "server update in " + account() + "/NoSuchFolder failed: ";
    // The line is printed after the answer, possibly among others, so the whole output is searched
    // again until it appears.
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& line : err.lines())
            if (line.starts_with(prefix))
                return true;
        return false;
    })) << err.text();
}

TEST_F(SendMessage, TheComposersDraftIsSent)
{
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    // Every key the composer writes, in its order, the optional ones null.
    json composed {{"account", account()}, {"to", "a@example.net; \"Doe, J\" <j@example.net>"}, {"cc", ""},
        {"bcc", "hidden@example.net"}, {"subject", "Plan"}, {"body", "Line\n.\nend"}, {"inReplyTo", nullptr},
        {"references", json::array()}, {"replyToUid", nullptr}, {"forwardUid", nullptr}, {"sourceFolder", nullptr},
        {"attachments", json::array()}};
    EXPECT_EQ(call("send_message", {{"draft", composed}}), json({{"ok", nullptr}}));
    auto message = smtp.messages().at(0);
    EXPECT_EQ(message["mail_from"], account());
    // The semicolon separates recipients, while the comma inside the quoted name does not. The Bcc
    // address is part of the envelope like the others.
    EXPECT_EQ(message["rcpt_tos"], json({"a@example.net", "j@example.net", "hidden@example.net"}));
    // Line breaks become CRLF and the last line gets one. The line with a lone dot, which would
    // end the message in SMTP if sent as it is, must arrive intact.
    EXPECT_EQ(message["parsed"]["parts"][0]["text"], "Line\r\n.\r\nend\r\n");
}

TEST_F(SendMessage, MissingAccountOrSecretNeedsSetup)
{
    test::SmtpFixture smtp(*s_pki, smtp_options());
    use(smtp);
    expect_error(send({{"account", "nobody@example.org"}}), "needs_setup", "No account nobody@example.org");
    // The account stays in the list and loses only its password, which separates this error from
    // the one above.
    ASSERT_TRUE(async::block_on(secrets::delete_secret(account())));
    expect_error(send(), "needs_setup", "No password stored for " + account());
    EXPECT_TRUE(smtp.events("connect").empty());
}

TEST_F(SendMessage, GoogleAccountLogsInWithXoauth2)
{
    auto options = smtp_options();
    options.token = "seeded-access-token";
    test::SmtpFixture smtp(*s_pki, options);
    use(smtp, "google");
    // Puts a token valid for an hour in the cache, the same one the fixture accepts, so the login
    // needs no request for a new one.
    oauth::cache_access_token(account(), "seeded-access-token", 3600);
    EXPECT_EQ(send(), json({{"ok", nullptr}}));
    // The cache outlives this test within the process, so the entry is taken out again.
    oauth::token_cache().remove(account());
    auto auth = smtp.events("auth");
    // Exactly one attempt: the token is used straight away, with no other mechanism tried first.
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"], "XOAUTH2");
    EXPECT_EQ(auth[0]["login"], account());
    EXPECT_EQ(auth[0]["success"], true);
}

} // namespace
} // namespace qm::commands
