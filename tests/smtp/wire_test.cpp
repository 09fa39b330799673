// The SMTP client's pure parts: reply framing and parsing, the command writer, dot-stuffing,
// capabilities, the EHLO name and the mapping of failures to application errors.

#include <gtest/gtest.h>

#include "smtp/capabilities.hpp"
#include "smtp/client.hpp"
#include "smtp/command.hpp"
#include "smtp/error.hpp"
#include "smtp/reply.hpp"

namespace qm::smtp {
namespace {

// Makes the three outcomes of next() comparable as text: a framing error, "more" when no complete
// reply is there yet, or the code followed by each line after a bar. A reply of 250 with the lines
// "a" and "b" reads "250|a|b".
std::string show(const SmtpResult<std::optional<Reply>>& r)
{
    if (!r)
        return "error " + r.error().description();
    // An empty optional is not a failure: the framer is waiting for further bytes.
    if (!*r)
        return "more";
    std::string out = std::to_string((*r)->code);
    for (const auto& line : (*r)->lines)
        out += "|" + line;
    return out;
}

TEST(SmtpReplyFramer, AssemblesRepliesFromPieces)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> expected; // one entry per next() after the last piece
    };
    // A "more" at the end of an expected list shows that no further reply is left over. The bare
    // "250" gives "250|" because the reply still has one line, an empty one. In the incomplete
    // case the last line lacks its line end, so even its finished first line is not reported.
    const std::vector<Case> cases {
        {"one line", {"220 hello\r\n"}, {"220|hello", "more"}},
        {"multi-line", {"250-one\r\n250-TWO x\r\n250 three\r\n"}, {"250|one|TWO x|three", "more"}},
        {"split anywhere", {"25", "0-a\r", "\n250 b", "\r\n"}, {"250|a|b", "more"}},
        {"bare code", {"250\r\n"}, {"250|", "more"}},
        {"two replies", {"250 a\r\n354 go\r\n"}, {"250|a", "354|go", "more"}},
        {"incomplete", {"250-a\r\n250 b"}, {"more"}},
        {"LF alone ends a line", {"250 a\n"}, {"250|a"}},
        {"not a reply", {"hello\r\n"}, {"error response error: not a reply line: \"hello\""}},
        {"class 1 is no reply", {"150 x\r\n"}, {"error response error: not a reply line: \"150 x\""}},
        {"no separator", {"250x\r\n"}, {"error response error: not a reply line: \"250x\""}},
        {"code changes", {"250-a\r\n251 b\r\n"}, {"error response error: reply code changed from 250 to 251 inside one reply"}},
        {"control shown escaped", {"2\x01\r\n"}, {"error response error: not a reply line: \"2\\x01\""}},
    };
    for (const auto& c : cases) {
        ReplyFramer framer;
        // All pieces are fed before the first next(), so two replies that arrive together must be
        // kept apart and handed out one by one.
        for (const auto& piece : c.pieces)
            framer.feed(piece);
        std::vector<std::string> got;
        // next() is called exactly as often as there are expected entries.
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            got.push_back(show(framer.next()));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(SmtpReplyFramer, RefusesOverlongLinesAndReplies)
{
    {
        // An endless line is refused once it passes the limit, complete or not.
        ReplyFramer framer;
        // 4 + 4096 = 4100 bytes with no line end. Waiting for the end instead would let a server
        // make the buffer grow without bound.
        framer.feed("250 " + std::string(ReplyFramer::kMaxLine, 'x'));
        EXPECT_EQ(show(framer.next()), "error response error: reply line longer than 4096 bytes");
    }
    {
        ReplyFramer framer;
        // The largest line that is accepted: 4 + 4092 = 4096 bytes. The CRLF does not count
        // towards the limit.
        framer.feed("250 " + std::string(ReplyFramer::kMaxLine - 4, 'x') + "\r\n");
        // value() throws if the framer reports an error, and has_value() then tells a complete
        // reply from "more".
        EXPECT_TRUE(framer.next().value().has_value());
    }
    {
        ReplyFramer framer;
        framer.feed("250 " + std::string(ReplyFramer::kMaxLine, 'x') + "\r\n");
        EXPECT_EQ(show(framer.next()), "error response error: reply line longer than 4096 bytes");
    }
    {
        ReplyFramer framer;
        // Each line is 4 + 1000 + 2 = 1006 bytes, well within the line limit, and 70 of them make
        // 70420, above 65536. The dash after the code marks each as a continuation, so the reply
        // never ends and only the total can stop it.
        std::string line = "250-" + std::string(1000, 'x') + "\r\n";
        for (int i = 0; i < 70; ++i)
            framer.feed(line);
        EXPECT_EQ(show(framer.next()), "error response error: reply longer than 65536 bytes");
    }
    {
        // The same many lines without their end yet.
        ReplyFramer framer;
        std::string line = "250-" + std::string(1000, 'x') + "\r\n";
        // 64 lines make 64384 bytes, still within the limit.
        for (int i = 0; i < 64; ++i)
            framer.feed(line);
        EXPECT_EQ(show(framer.next()), "more");
        // Two more lines bring the total to 66396 bytes, over the limit; one alone would reach
        // only 65390. The earlier next() must not reset the count, or a reply that arrives slowly
        // could grow for ever.
        for (int i = 0; i < 2; ++i)
            framer.feed(line);
        EXPECT_EQ(show(framer.next()), "error response error: reply longer than 65536 bytes");
    }
}

// The client depends on this distinction for STARTTLS, where bytes behind the go-ahead must be
// noticed before TLS begins.
TEST(SmtpReplyFramer, TellsWhetherBytesFollowTheLastReply)
{
    ReplyFramer framer;
    framer.feed("220 go ahead\r\n");
    ASSERT_TRUE(framer.next().value());
    EXPECT_FALSE(framer.holds_bytes());
    // Both replies arrive in one piece. next() hands out the first and leaves the second in the
    // buffer, which holds_bytes() then reports.
    framer.feed("220 go ahead\r\n250 injected\r\n");
    ASSERT_TRUE(framer.next().value());
    EXPECT_TRUE(framer.holds_bytes());
}

TEST(SmtpCommand, WritesOneLineAndRefusesLineBreaks)
{
    auto mail = encode_command("MAIL", "FROM:<a@b.c>");
    ASSERT_TRUE(mail);
    // wire is what gets sent, with its CRLF; trace is the form meant for logging, without it.
    EXPECT_EQ(mail->wire, "MAIL FROM:<a@b.c>\r\n");
    EXPECT_EQ(mail->trace, "MAIL FROM:<a@b.c>");
    // Without an argument there is no trailing space after the verb.
    EXPECT_EQ(encode_command("DATA")->wire, "DATA\r\n");

    auto auth = encode_command("AUTH", "PLAIN AGEAYg==", Argument::Secret);
    EXPECT_EQ(auth->wire, "AUTH PLAIN AGEAYg==\r\n");
    // The whole argument is hidden, including the mechanism name, while the wire form stays
    // complete.
    EXPECT_EQ(auth->trace, "AUTH <redacted>");
    EXPECT_EQ(encode_secret_line("c2VjcmV0")->trace, "<redacted>");

    // A CRLF, a lone LF and a lone CR are each refused, wherever they stand, since a server might
    // take any of them as the end of the command.
    for (std::string argument : {"TO:<a@b.c>\r\nRCPT TO:<x@y.z>", "TO:<a\n@b.c>", "TO:<a@b.c>\r"}) {
        auto refused = encode_command("RCPT", argument);
        ASSERT_FALSE(refused) << argument;
        EXPECT_EQ(refused.error().kind, SmtpError::Kind::Client);
        // The message names the verb but does not repeat the argument.
        EXPECT_EQ(refused.error().description(), "internal client error: refused to send RCPT: CR or LF in the command");
    }
    // Lines without a verb, such as the answers during a login, follow the same rule.
    EXPECT_FALSE(encode_secret_line("a\r\nb"));
}

TEST(SmtpCommand, DotStuffing)
{
    // Two rules combine here: a dot at the start of a line is doubled, and the text is made to end
    // in CRLF before the closing dot line. A lone LF does start a new line for the first rule but
    // is no valid end for the second, so "lf\n.x\n" gets both "..x" and an added CRLF. Empty input
    // gets the closing line alone, with no blank line before it.
    const std::vector<std::pair<std::string, std::string>> cases {
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {".\r\n", "..\r\n.\r\n"},
        {"..\r\n", "...\r\n.\r\n"},
        {".start\r\nmid.dle\r\n.\r\nend", "..start\r\nmid.dle\r\n..\r\nend\r\n.\r\n"},
        {"no end", "no end\r\n.\r\n"},
        {"ends in CR\r", "ends in CR\r\r\n.\r\n"},
        {"lf\n.x\n", "lf\n..x\n\r\n.\r\n"},
        {"a\r.b\r\n", "a\r.b\r\n.\r\n"}, // a lone CR starts no line
        {"", ".\r\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(dot_stuff(in), out) << in;
}

TEST(SmtpCapabilities, KeywordsIgnoreCaseAndBothAuthForms)
{
    // The first entry is the server's greeting, so keywords start with the second. Their mixed
    // case is intentional.
    Reply reply {250, {"mx.example.org hello", "starttls", "Auth plain Login", "SIZE 1000", "8BITMIME"}};
    auto caps = Capabilities::from_ehlo(reply);
    EXPECT_TRUE(caps.has("STARTTLS"));
    EXPECT_TRUE(caps.has("starttls"));
    EXPECT_TRUE(caps.has("size"));
    EXPECT_FALSE(caps.has("PIPELINING"));
    EXPECT_TRUE(caps.auth_offered);
    EXPECT_TRUE(caps.has_mechanism("plain"));
    EXPECT_TRUE(caps.has_mechanism("LOGIN"));
    EXPECT_FALSE(caps.has_mechanism("XOAUTH2"));

    // The older form joins the first mechanism to the keyword with "=", and the others follow
    // after spaces as usual.
    auto old_form = Capabilities::from_ehlo({250, {"mx", "AUTH=LOGIN xoauth2"}});
    EXPECT_TRUE(old_form.auth_offered);
    EXPECT_TRUE(old_form.has_mechanism("LOGIN"));
    EXPECT_TRUE(old_form.has_mechanism("XOAUTH2"));

    // The greeting line names the server; it is no capability.
    auto none = Capabilities::from_ehlo({250, {"STARTTLS"}});
    EXPECT_FALSE(none.has("STARTTLS"));
    EXPECT_FALSE(none.auth_offered);
}

TEST(SmtpEhloName, HostNameWhenItIsADomain)
{
    // The longest label allowed has 63 characters, which the last entry reaches exactly.
    for (const std::string& good : std::vector<std::string> {"localhost", "mail.example.org", "a-b.c1", "x", std::string(63, 'a') + ".b"})
        EXPECT_TRUE(is_ldh_domain(good)) << good;
    // Covers hyphens at either edge of a label, empty labels at the start, middle and end, an
    // underscore, a space, a non-ASCII letter in UTF-8, and a label of 64 characters, one too
    // many.
    for (const std::string& bad : std::vector<std::string> {"", "-a.b", "a-.b", "a..b", ".a", "a.", "a_b", "h\xc3\xa9", "a b", std::string(64, 'a'),
             std::string(127, 'a') + "." + std::string(126, 'b')})
        EXPECT_FALSE(is_ldh_domain(bad)) << bad;
    // The result depends on the machine running the test, so both outcomes are allowed: a host
    // name that passes the check, or the address literal as a fallback.
    const auto name = ehlo_name();
    EXPECT_TRUE(name == "[127.0.0.1]" || is_ldh_domain(name)) << name;
}

TEST(SmtpTransportSettings, PortChoosesTheTlsMode)
{
    EXPECT_EQ(tls_mode_for_port(587), TlsMode::StartTls);
    // 588 is next to 587 and shows that only the exact number selects STARTTLS. Even 25 uses
    // implicit TLS.
    for (std::uint16_t port : {465, 25, 2525, 0, 588})
        EXPECT_EQ(tls_mode_for_port(port), TlsMode::Implicit) << port;

    // The IMAP and SMTP hosts differ, so mixing them up would show below. The account has no
    // separate login name: the user is its email address.
    settings::AccountConfig account {.email = "me@example.org", .imap_host = "imap.example.org", .imap_port = 993,
        .smtp_host = "smtp.example.org", .smtp_port = 587};
    auto transport = build_smtp_transport(account, Credential::password("pw"));
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->server().host, "smtp.example.org");
    EXPECT_EQ(transport->server().port, 587);
    EXPECT_EQ(transport->server().user, "me@example.org");
    EXPECT_EQ(transport->tls_mode(), TlsMode::StartTls);
}

TEST(SmtpErrorMapping, KindAndText)
{
    settings::AccountConfig account {.email = "me@example.org", .smtp_host = "smtp.example.org"};
    using K = SmtpError::Kind;
    struct Case {
        SmtpError error;
        AppError expected;
    };
    // A 4xx reply, a TLS error or a time-out becomes a network error, and the rest become "other".
    // The kind Network alone is not enough: "Connection refused" has it but carries no time-out
    // flag. In the longer chains each cause holds its text, whether it is an I/O cause, and
    // whether it timed out. A Response error whose first I/O cause timed out therefore still
    // counts as network. An empty reply text leaves out the colon after the code.
    const std::vector<Case> cases {
        {SmtpError::reply(421, "4.7.0 try later"), AppError::network("outgoing server smtp.example.org: transient error (421): 4.7.0 try later")},
        {SmtpError::reply(535, "5.7.8 bad credentials"),
            AppError::other("outgoing server smtp.example.org: permanent error (535): 5.7.8 bad credentials")},
        {SmtpError::reply(550, ""), AppError::other("outgoing server smtp.example.org: permanent error (550)")},
        {SmtpError::of(K::Tls, "certificate verify failed"),
            AppError::network("outgoing server smtp.example.org: tls error: certificate verify failed")},
        {SmtpError::of(K::Response, "not a reply line"), AppError::other("outgoing server smtp.example.org: response error: not a reply line")},
        {SmtpError::of(K::Client, "the server offers no login"),
            AppError::other("outgoing server smtp.example.org: internal client error: the server offers no login")},
        {SmtpError::io(K::Connection, "the server closed the connection", false),
            AppError::other("outgoing server smtp.example.org: Connection error: the server closed the connection")},
        {SmtpError::io(K::Network, "Connection refused", false), AppError::other("outgoing server smtp.example.org: network error: Connection refused")},
        {SmtpError::io(K::Network, "timed out connecting to smtp.example.org", true),
            AppError::network("outgoing server smtp.example.org: network error: timed out connecting to smtp.example.org")},
        {SmtpError::of(K::Shutdown, "dropped"), AppError::other("outgoing server smtp.example.org: transport has been shut down: dropped")},
        // The walk stops at the first I/O cause: a time-out behind it does not count.
        {SmtpError {K::Network, std::nullopt, {{"outer"}, {"reset", true, false}, {"timed out", true, true}}},
            AppError::other("outgoing server smtp.example.org: network error: outer: reset: timed out")},
        {SmtpError {K::Response, std::nullopt, {{"outer"}, {"no answer", true, true}}},
            AppError::network("outgoing server smtp.example.org: response error: outer: no answer")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smtp_error(account, c.error), c.expected) << c.error;
}

} // namespace
} // namespace qm::smtp
