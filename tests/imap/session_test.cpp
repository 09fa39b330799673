// The client against the scripted fake server: the exact lines of every command, the results made
// of the answers, the login methods and their failures, TLS refusals, deadlines and abort.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/async/task.hpp"
#include "core/base64.hpp"
#include "imap/commands.hpp"
#include "imap/connect.hpp"
#include "support/env.hpp"
#include "support/fake_imap_server.hpp"

namespace qm::imap {
namespace {

using namespace std::chrono_literals;
using test::FakeImapServer;

// Gives the tests one certificate authority and a server certificate for localhost, made once for
// the suite. Each test starts its own fake server from them, so scripts and connections are not
// shared.
class FakeServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory comes first because the certificate files are written into it. The
        // variable must be set before a test connects: OpenSSL takes its default trusted
        // certificates from SSL_CERT_FILE, and without it the client would refuse the fake server.
        // The final 1 replaces a value already in the environment.
        s_dir = new test::TempDir;
        s_pki = new test::TestPki(test::make_test_pki(s_dir->path().string(), {"localhost"}));
        setenv("SSL_CERT_FILE", s_pki->ca_file.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        // Reverse order of the set-up, so that the directory outlives the object whose files lie
        // in it.
        delete s_pki;
        delete s_dir;
    }
    static inline test::TempDir* s_dir = nullptr;
    static inline test::TestPki* s_pki = nullptr;
};

// The default credential of play(); the LOGIN lines in the scripts spell out this same password.
const Credential kPassword {Credential::Kind::Password, "secret"};

using Operation = std::function<Awaitable<Result<std::string>>(Session&)>;

// Logs in with `credential`, then runs `op`; the session is dropped before returning.
Awaitable<Result<std::string>> login_and_run(std::uint16_t port, Credential credential, net::ConnectOptions options, Operation op)
{
    // If connecting or logging in fails, its error is returned from here and `op` does not run.
    // With an empty `op` a good login alone is the result, which is what the login tests ask for.
    QM_CO_TRY(auto session, co_await connect_imap("me@example.org", "localhost", port, credential, options));
    if (!op)
        co_return std::string("logged in");
    // Awaited here instead of handing the coroutine on, because `op` works on a reference to the
    // session, which lives in this coroutine's frame.
    co_return co_await op(*session);
}

// Runs one complete client session and blocks the calling thread until it ends, so that a test can
// look at the result and the server's records right afterwards.
Result<std::string> play(std::uint16_t port, Operation op, Credential credential = kPassword, net::ConnectOptions options = {})
{
    return async::block_on(login_and_run(port, std::move(credential), options, std::move(op)));
}

// Turns success and failure into one string, so a table can state both in the same column.
// Failures start with "error ", which keeps them apart from an operation's own output.
std::string show(const Result<std::string>& r) { return r ? *r : "error " + app_error_display(r.error()); }

// --- the operations of the table, as named coroutines ---

Awaitable<Result<std::string>> op_select(Session& s, std::string folder)
{
    // `folder` is taken by value, as are the arguments of the other operations: a coroutine's
    // frame keeps its own copy, while a reference could dangle once the caller's expression has
    // ended.
    QM_CO_TRY(auto status, co_await select_folder(s, folder));
    // Message count, then UIDVALIDITY. The script that reports 3 EXISTS, UIDVALIDITY 42 and later
    // 5 EXISTS gives "5/42", so the later count wins; an answer without data gives "0/0".
    co_return std::to_string(status.exists) + "/" + std::to_string(status.uid_validity);
}

// Writes each message as UID, read state, folder, subject and size, for example "5 unread INBOX
// Hello 10;". A reply wrongly taken for a message would show up as one more entry.
Awaitable<Result<std::string>> op_fetch_headers(Session& s, std::string set, bool by_uid)
{
    QM_CO_TRY(auto headers, co_await fetch_headers(s, "INBOX", set, by_uid));
    std::string out;
    for (const auto& h : headers)
        out += std::to_string(h.summary.uid) + (h.summary.unread ? " unread " : " read ") + h.summary.folder + " "
            + h.summary.subject.value_or("-") + " " + std::to_string(h.size) + ";";
    co_return out;
}

Awaitable<Result<std::string>> op_fetch_body(Session& s, std::vector<std::uint32_t> uids)
{
    QM_CO_TRY(auto bodies, co_await fetch_body(s, uids));
    // The count goes first so that replies without a body are seen to be left out: three UIDs
    // asked for and one body received gives "1 3=abc".
    std::string out = std::to_string(bodies.size());
    for (const auto& [uid, bytes] : bodies)
        out += " " + std::to_string(uid) + "=" + bytes;
    co_return out;
}

// Prints "none" for a message without an id. That covers both an envelope whose id is NIL and a
// reply with no envelope at all, so UIDs 5 and 6 in the table look alike. The id \" <<a@b>> \"
// must arrive as a@b, without blanks and angle brackets.
Awaitable<Result<std::string>> op_envelopes(Session& s, std::vector<std::uint32_t> uids)
{
    QM_CO_TRY(auto ids, co_await fetch_envelope_ids(s, uids));
    std::string out;
    for (const auto& [uid, id] : ids)
        out += std::to_string(uid) + "=" + id.value_or("none") + ";";
    co_return out;
}

// Gives commands that return no data the string result that Operation needs: an error passes
// through unchanged and success becomes "ok".
Awaitable<Result<std::string>> done(Result<void> r)
{
    QM_CO_TRY_VOID(std::move(r));
    co_return std::string("ok");
}

// The inner call is awaited before done() starts, so the command has finished by the time its
// result is converted. Although it addresses the whole mailbox with 1:*, the table expects UID
// STORE here too.
Awaitable<Result<std::string>> op_store_all(Session& s) { co_return co_await done(co_await store_flags(s, "1:*", "\\Seen")); }
Awaitable<Result<std::string>> op_store_uid(Session& s) { co_return co_await done(co_await store_flags_uid(s, 42, "\\Answered")); }
Awaitable<Result<std::string>> op_remove(Session& s) { co_return co_await done(co_await remove_flags_uid(s, 42, "\\Seen")); }
// One call, but up to three commands: it marks the message \Deleted, asks for the capabilities,
// and then sends UID EXPUNGE where UIDPLUS is named or plain EXPUNGE where it is not. If the STORE
// is refused, the later commands must not go out.
Awaitable<Result<std::string>> op_expunge(Session& s) { co_return co_await done(co_await expunge_uid(s, 42)); }
Awaitable<Result<std::string>> op_move(Session& s) { co_return co_await done(co_await move_uid(s, 7, "Trash")); }
// The quotation marks in the name must reach the server escaped by backslashes, inside the outer
// quotes.
Awaitable<Result<std::string>> op_copy(Session& s) { co_return co_await done(co_await copy_uid(s, 7, "Deleted \"x\"")); }
Awaitable<Result<std::string>> op_logout(Session& s) { co_return co_await done(co_await logout(s)); }

Awaitable<Result<std::string>> op_list(Session& s)
{
    QM_CO_TRY(auto entries, co_await list_all(s));
    std::string out;
    // A missing delimiter is written as NIL, which keeps it distinct from an empty one.
    for (const auto& e : entries)
        out += e.name + "|" + e.delimiter.value_or("NIL") + ";";
    co_return out;
}

Awaitable<Result<std::string>> op_capabilities(Session& s)
{
    QM_CO_TRY(auto caps, co_await capabilities(s));
    std::string out;
    for (const auto& c : caps)
        out += c + ";";
    co_return out;
}

// Runs the three steps in the order the protocol needs: start, wait, done. Once the wait has
// returned an event, DONE is sent whatever the event was, since the server accepts no other
// command while IDLE is running.
Awaitable<Result<std::string>> op_idle(Session& s, Duration limit, bool interrupt_first)
{
    QM_CO_TRY_VOID(co_await idle_start(s));
    IdleInterrupt interrupt;
    // Fired before the wait begins, so the interrupt has to be remembered. If it were lost, the
    // wait would last until its limit and the case would report "timed out".
    if (interrupt_first)
        interrupt.interrupt();
    QM_CO_TRY(auto event, co_await idle_wait(s, limit, interrupt));
    QM_CO_TRY_VOID(co_await idle_done(s));
    co_return std::string(event == IdleEvent::NewData ? "new data" : event == IdleEvent::TimedOut ? "timed out" : "interrupted");
}

// Fixes the further arguments of an operation, leaving the session to be passed later. The lambda
// is not itself a coroutine; it passes copies on to `f`, whose frame owns them, so the coroutine
// does not depend on the lambda's captures staying alive.
template <class F, class... A>
Operation bind_op(F f, A... args)
{
    return [f, args...](Session& s) { return f(s, args...); };
}

// One command and the conversation it must cause. In the scripts "C:" is a line expected from the
// client and "S:" a line sent to it, "R:" sends raw text in which line ends are spelled out, "X"
// drops the connection and "W" leaves the client without an answer.
struct WireCase {
    std::string name;
    Operation op;
    std::vector<std::string> exchange; // after the greeting and the login
    std::string result;
};

TEST_F(FakeServerTest, CommandsSendExactLinesAndReadTheirAnswers)
{
    // The header has 31 bytes: 16 and 13 for the two lines with their CRLF, and 2 for the empty
    // line. The script takes the literal's size from this string but spells the bytes out again,
    // so the two must be changed together.
    const std::string header = "Subject: Hello\r\nFrom: a@b.c\r\n\r\n";
    // Login uses tag A1, so exchanges start at A2. In the LIST case the literal {4} covers "a b)",
    // so the parenthesis belongs to the name and does not close a list. The limit in the last case
    // is 256 * 1024 * 1024 bytes, and the script sends nothing after the announced size, so the
    // refusal must come from the number alone. The capability uidplus in small letters must still
    // select UID EXPUNGE.
    std::vector<WireCase> cases = {
        {"select", bind_op(op_select, std::string("a\"b\\c")),
            {"C: A2 SELECT \"a\\\"b\\\\c\"", "S: * 3 EXISTS", "S: * FLAGS (\\Seen)", "S: * OK [UIDVALIDITY 42] ok",
                "S: * 5 EXISTS", "S: * OK [UIDNEXT 9] next", "S: A2 OK [READ-WRITE] done"},
            "5/42"},
        {"select without data", bind_op(op_select, std::string("INBOX")), {"C: A2 SELECT \"INBOX\"", "S: A2 OK done"}, "0/0"},
        {"select refused", bind_op(op_select, std::string("Nope")),
            {"C: A2 SELECT \"Nope\"", "S: A2 NO [NONEXISTENT] Unknown Mailbox"},
            "error no response: code: some(\"NONEXISTENT\"), info: some(\"Unknown Mailbox\")"},
        {"select with a line feed sends nothing", bind_op(op_select, std::string("a\nb")), {},
            "error validate: line feed (\\n) is not allowed in a command"},
        {"fetch headers by sequence", bind_op(op_fetch_headers, std::string("1:500"), false),
            {"C: A2 FETCH 1:500 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
                "S: * 1 FETCH (FLAGS () UID 5 RFC822.SIZE 10 BODY[HEADER] {" + std::to_string(header.size()) + "}",
                "R: " + std::string("Subject: Hello\\r\\nFrom: a@b.c\\r\\n\\r\\n)\\r\\n"), "S: * 2 FETCH (FLAGS (\\Seen))",
                "S: * 3 FETCH (UID 7 FLAGS (\\Seen))", "S: A2 OK done"},
            // A flags-only reply (with or without its UID) is no message.
            "5 unread INBOX Hello 10;"},
        {"fetch headers by UID", bind_op(op_fetch_headers, std::string("10:*"), true),
            {"C: A2 UID FETCH 10:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", "S: A2 OK done"}, ""},
        {"fetch no bodies sends nothing", bind_op(op_fetch_body, std::vector<std::uint32_t> {}), {}, "0"},
        {"fetch bodies", bind_op(op_fetch_body, std::vector<std::uint32_t> {3, 9, 4000000000u}),
            {"C: A2 UID FETCH 3,9,4000000000 (UID BODY.PEEK[])", "S: * 1 FETCH (UID 3 BODY[] {3}", "R: abc)\\r\\n",
                "S: * 2 FETCH (FLAGS (\\Seen))", "S: A2 OK done"},
            "1 3=abc"},
        {"envelopes", bind_op(op_envelopes, std::vector<std::uint32_t> {4, 5, 6}),
            {"C: A2 UID FETCH 4,5,6 (UID ENVELOPE)",
                "S: * 1 FETCH (UID 4 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL \" <<a@b>> \"))",
                "S: * 2 FETCH (UID 5 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))", "S: * 3 FETCH (UID 6)",
                "S: * 4 FETCH (FLAGS ())", "S: A2 OK done"},
            "4=a@b;5=none;6=none;"},
        {"store on all", op_store_all, {"C: A2 UID STORE 1:* +FLAGS.SILENT (\\Seen)", "S: A2 OK done"}, "ok"},
        {"store on one", op_store_uid, {"C: A2 UID STORE 42 +FLAGS.SILENT (\\Answered)", "S: A2 OK done"}, "ok"},
        {"remove flag", op_remove, {"C: A2 UID STORE 42 -FLAGS.SILENT (\\Seen)", "S: A2 OK done"}, "ok"},
        {"expunge with UIDPLUS", op_expunge,
            {"C: A2 UID STORE 42 +FLAGS.SILENT (\\Deleted)", "S: A2 OK done", "C: A3 CAPABILITY",
                "S: * CAPABILITY IMAP4rev1 uidplus", "S: A3 OK done", "C: A4 UID EXPUNGE 42", "S: * 3 EXPUNGE",
                "S: A4 OK done"},
            "ok"},
        {"expunge without UIDPLUS", op_expunge,
            {"C: A2 UID STORE 42 +FLAGS.SILENT (\\Deleted)", "S: A2 OK done", "C: A3 CAPABILITY",
                "S: * CAPABILITY IMAP4rev1 MOVE", "S: A3 OK done", "C: A4 EXPUNGE", "S: A4 OK done"},
            "ok"},
        {"expunge stops at a failed store", op_expunge,
            {"C: A2 UID STORE 42 +FLAGS.SILENT (\\Deleted)", "S: A2 NO read-only"},
            "error no response: code: none, info: some(\"read-only\")"},
        {"capabilities", op_capabilities,
            {"C: A2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 MOVE", "S: A2 OK done"}, "IMAP4rev1;MOVE;"},
        {"move", op_move, {"C: A2 UID MOVE 7 \"Trash\"", "S: A2 OK done"}, "ok"},
        {"copy", op_copy, {"C: A2 UID COPY 7 \"Deleted \\\"x\\\"\"", "S: A2 OK done"}, "ok"},
        {"list", op_list,
            {"C: A2 LIST \"\" *", "S: * LIST (\\HasNoChildren) \"/\" INBOX", "S: * LIST () NIL {4}", "R: a b)\\r\\n",
                "S: A2 OK done"},
            "INBOX|/;a b)|NIL;"},
        {"logout", op_logout, {"C: A2 LOGOUT", "S: * BYE bye", "S: A2 OK done"}, "ok"},
        {"idle ends on new data", bind_op(op_idle, Duration(10s), false),
            {"C: A2 IDLE", "S: + idling", "S: * OK still here", "S: * 4 EXISTS", "C: DONE", "S: A2 OK done"}, "new data"},
        {"idle ends on a change reported before it started", bind_op(op_idle, Duration(10s), false),
            {"C: A2 IDLE", "S: * 5 EXISTS", "S: + idling", "C: DONE", "S: A2 OK done"}, "new data"},
        {"idle ends on vanished messages", bind_op(op_idle, Duration(10s), false),
            {"C: A2 IDLE", "S: + idling", "S: * VANISHED 3:4", "C: DONE", "S: A2 OK done"}, "new data"},
        {"idle ends on its limit", bind_op(op_idle, Duration(50ms), false),
            {"C: A2 IDLE", "S: + idling", "C: DONE", "S: A2 OK done"}, "timed out"},
        {"idle interrupted", bind_op(op_idle, Duration(10s), true),
            {"C: A2 IDLE", "S: + idling", "C: DONE", "S: A2 OK done"}, "interrupted"},
        {"idle refused", bind_op(op_idle, Duration(10s), false), {"C: A2 IDLE", "S: A2 BAD unknown command"},
            "error bad response: code: none, info: some(\"unknown command\")"},
        {"connection lost inside a literal", bind_op(op_fetch_body, std::vector<std::uint32_t> {3}),
            {"C: A2 UID FETCH 3 (UID BODY.PEEK[])", "R: * 1 FETCH (UID 3 BODY[] {100}\\r\\nabc", "X"},
            "error network error: connection lost"},
        {"a tagged BYE", op_logout, {"C: A2 LOGOUT", "S: A2 BYE [ALERT] off"},
            "error network error: status: BYE, code: some(\"ALERT\"), information: some(\"off\")"},
        {"a literal above the cap", bind_op(op_fetch_body, std::vector<std::uint32_t> {3}),
            {"C: A2 UID FETCH 3 (UID BODY.PEEK[])", "S: * 1 FETCH (UID 3 BODY[] {999999999999}"},
            "error parse: literal of 999999999999 bytes is larger than the limit of 268435456"},
    };
    for (const auto& c : cases) {
        // The greeting and the login are the same for each case. A new server and session per case
        // also start the tags over, so cases can be added or reordered without renumbering.
        std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK in"};
        script.insert(script.end(), c.exchange.begin(), c.exchange.end());
        FakeImapServer server(*s_pki, script);
        auto result = play(server.port(), c.op);
        EXPECT_EQ(show(result), c.result) << c.name;
        // The result alone would not show a wrongly worded command, because the server's answers
        // are scripted. An empty list of mismatches ties the result to the exact lines.
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
    }
}

// `expected` is a Result and not a string, so that the kind of an error can be compared as well as
// its text. `received` lists the client's lines in order, with an empty line as an empty string.
struct LoginCase {
    std::string name;
    Credential credential;
    std::vector<std::string> script;
    Result<std::string> expected;
    std::vector<std::string> received;
};

TEST_F(FakeServerTest, LoginMethodsAndTheirRefusals)
{
    const Credential oauth {Credential::Kind::OAuth, "tok"};
    // The literal is split after \x01 on purpose: a hex escape takes as many hex digits as follow,
    // so "\x01auth" would begin with the single character 0x1a and lose the a. The byte 0x01
    // separates and ends the fields, and the whole is sent as one Base64 line.
    const std::string token_line = base64_encode("user=me@example.org\x01" "auth=Bearer tok\x01\x01");
    const Credential tricky {Credential::Kind::Password, "p\"w\\"};
    const std::string login_line = "A1 LOGIN \"me@example.org\" \"secret\"";
    // The kind of error matters here: a refused password or a BAD answer is an authentication
    // error, but [UNAVAILABLE] is a network error although it is also a NO, so the two can be
    // treated differently. A password with a line feed must fail before anything is sent. For
    // XOAUTH2 the first challenge gets the token and an error challenge gets an empty line, after
    // which the tagged NO brings the reason; yet another challenge ends the login with a parse
    // error instead of going on.
    std::vector<LoginCase> cases = {
        {"password accepted", kPassword, {"S: * OK hi", "C: " + login_line, "S: A1 OK welcome"}, "logged in", {login_line}},
        {"password escaped", tricky, {"S: * OK hi", "C: A1 LOGIN \"me@example.org\" \"p\\\"w\\\\\"", "S: A1 OK"}, "logged in",
            {"A1 LOGIN \"me@example.org\" \"p\\\"w\\\\\""}},
        {"password rejected", kPassword, {"S: * OK hi", "C: " + login_line, "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."},
            std::unexpected(AppError::auth("code: some(\"AUTHENTICATIONFAILED\"), info: some(\"Authentication failed.\")")), {login_line}},
        {"login BAD", kPassword, {"S: * OK hi", "C: " + login_line, "S: A1 BAD no"},
            std::unexpected(AppError::auth("code: none, info: some(\"no\")")), {login_line}},
        {"temporary refusal", kPassword, {"S: * OK hi", "C: " + login_line, "S: A1 NO [UNAVAILABLE] try later"},
            std::unexpected(AppError::network("code: some(\"UNAVAILABLE\"), info: some(\"try later\")")), {login_line}},
        {"line feed in password", Credential {Credential::Kind::Password, "a\nb"}, {"S: * OK hi", "W"},
            std::unexpected(AppError::other("validate: line feed (\\n) is not allowed in a command")), {}},
        {"PREAUTH greeting still logs in", kPassword, {"S: * PREAUTH hi", "C: " + login_line, "S: A1 OK"}, "logged in", {login_line}},
        {"BYE greeting, then closed", kPassword, {"S: * BYE busy", "C: " + login_line, "X"},
            std::unexpected(AppError::network("connection lost")), {login_line}},
        {"closed after TLS", kPassword, {"X"}, std::unexpected(AppError::network("server closed the connection")), {}},
        {"xoauth2 accepted", oauth,
            {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: + ", "C: " + token_line, "S: * CAPABILITY IMAP4rev1", "S: A1 OK"},
            "logged in", {"A1 AUTHENTICATE XOAUTH2", token_line}},
        {"xoauth2 error challenge", oauth,
            {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: +", "C: " + token_line, "S: + " + base64_encode("{\"status\":\"401\"}"),
                "C: ", "S: A1 NO [AUTHENTICATIONFAILED] Invalid credentials"},
            std::unexpected(AppError::auth("code: some(\"AUTHENTICATIONFAILED\"), info: some(\"Invalid credentials\")")),
            {"A1 AUTHENTICATE XOAUTH2", token_line, ""}},
        {"xoauth2 endless challenges", oauth,
            {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: + ", "C: " + token_line, "S: + ", "C: ", "S: + ", "W"},
            std::unexpected(AppError::other("parse: server asked for XOAUTH2 data again after its error challenge")),
            {"A1 AUTHENTICATE XOAUTH2", token_line, ""}},
        {"xoauth2 challenge not Base64", oauth, {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: + not*base64", "W"},
            std::unexpected(AppError::other("parse: continuation is not valid Base64: \"not*base64\"")), {"A1 AUTHENTICATE XOAUTH2"}},
        {"xoauth2 not offered", oauth, {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: A1 NO Unsupported authentication mechanism."},
            std::unexpected(AppError::auth("code: none, info: some(\"Unsupported authentication mechanism.\")")),
            {"A1 AUTHENTICATE XOAUTH2"}},
    };
    for (const auto& c : cases) {
        FakeImapServer server(*s_pki, c.script);
        // The null operation makes play() stop after the login, so that just the login's lines are
        // recorded.
        auto result = play(server.port(), nullptr, c.credential);
        EXPECT_EQ(show(result), show(c.expected)) << c.name;
        // The texts were compared above; the kinds can be compared only if both sides hold an
        // error.
        if (!result && !c.expected)
            EXPECT_EQ(result.error().kind(), c.expected.error().kind()) << c.name;
        // Compares what was really sent, which also shows that a refused login was not tried a
        // second time and that no token followed a challenge that could not be decoded.
        EXPECT_EQ(server.received(), c.received) << c.name;
    }
}

// The trace is set on the session after connecting, so this uses the client layer directly.
Awaitable<Result<void>> traced_authenticate(std::uint16_t port, std::vector<std::string>* out)
{
    // The greeting has been read by the time this returns, which is why it is absent from the
    // expected trace.
    QM_CO_TRY(auto session, co_await Session::open("localhost", port));
    // The trace writes through a plain pointer, so the vector must outlive the session. Here it
    // does, since the test blocks until this coroutine is done. An entry is the direction, C or S,
    // then a space and the text.
    session->set_trace([out](char dir, std::string_view text) { out->push_back(std::string(1, dir) + " " + std::string(text)); });
    // Gives the same answer to whatever challenge arrives. The text is returned as it is; encoding
    // it as Base64 is left to the session.
    Session::Responder respond = [](std::size_t, std::string_view) -> ClientResult<std::string> {
        return std::string("very secret token");
    };
    // Works below the AppError layer, so a failure has to be converted by hand before it can be
    // returned.
    auto r = co_await session->authenticate("XOAUTH2", std::move(respond));
    if (!r)
        co_return std::unexpected(imap_error(r.error()));
    co_return Result<void> {};
}

TEST_F(FakeServerTest, TraceRedactsCredentials)
{
    FakeImapServer server(*s_pki, {"S: * OK hi", "C: A1 AUTHENTICATE XOAUTH2", "S: + ", "C: *", "S: A1 OK"});
    std::vector<std::string> lines;
    auto result = async::block_on(traced_authenticate(server.port(), &lines));
    EXPECT_TRUE(result) << result.error();
    // The command that names the login method stays readable, and just the client's answer to the
    // challenge is replaced.
    EXPECT_EQ(lines, (std::vector<std::string> {"C A1 AUTHENTICATE XOAUTH2", "S + ", "C <redacted>", "S A1 OK"}));
    // Looks for the encoded token, because that is the form in which it crosses the wire; the
    // plain text would not be found even in an unredacted line.
    for (const auto& line : lines)
        EXPECT_EQ(line.find(base64_encode("very secret token")), std::string::npos);
}

TEST_F(FakeServerTest, TlsRefusesWrongNameAndUntrustedCertificate)
{
    {
        // The certificate names localhost only; 127.0.0.1 is not among its names.
        FakeImapServer server(*s_pki, {"S: * OK hi"});
        auto result = async::block_on(connect_imap("me@example.org", "127.0.0.1", server.port(), kPassword));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Network);
        // A refused connection is a network error too, so the prefix is what shows that the
        // certificate check was the cause.
        EXPECT_TRUE(result.error().text().starts_with("TLS: ")) << result.error();
    }
    {
        // This certificate has the right name but comes from a second authority. SSL_CERT_FILE
        // still names the first one, so trust is the one thing that can fail here.
        test::TempDir other;
        auto stranger = test::make_test_pki(other.path().string(), {"localhost"});
        FakeImapServer server(stranger, {"S: * OK hi"});
        auto result = async::block_on(connect_imap("me@example.org", "localhost", server.port(), kPassword));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with("TLS: ")) << result.error();
        // The server's view confirms that the client broke off during the handshake, before a
        // login could be sent.
        EXPECT_TRUE(server.handshake_failed());
    }
}

TEST_F(FakeServerTest, ConnectFailuresAreNetworkErrors)
{
    // A port nobody listens on: bind one, note it, close it.
    std::uint16_t port = 0;
    {
        // Leaving the block destroys the probe and closes its listener, so the number noted from
        // it leads nowhere afterwards.
        FakeImapServer probe(*s_pki, {});
        port = probe.port();
    }
    auto refused = async::block_on(connect_imap("me@example.org", "127.0.0.1", port, kPassword));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Network);

    // The top-level domain .invalid is reserved and does not resolve, so this fails in the name
    // lookup, before a connection is tried. Lookup failures must have the same kind as refused
    // connections.
    auto unknown = async::block_on(connect_imap("me@example.org", "no-such-host.invalid", 993, kPassword));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::Network);
}

TEST_F(FakeServerTest, ConnectDeadlineCoversTheConnection)
{
    // A listener whose backlog is full leaves further connection attempts unanswered.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free one. Nothing here accepts a connection, so whatever gets
    // into the queue stays there.
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    listener.listen(0);
    boost::asio::ip::tcp::socket filler(io);
    // Takes up the place in the queue. Without it the client's TCP connection could succeed, and
    // the test would then be waiting in the TLS handshake instead of in the connect.
    filler.connect(listener.local_endpoint());
    net::ConnectOptions quick;
    quick.connect_timeout = 300ms;
    auto result = async::block_on(
        connect_imap("me@example.org", "127.0.0.1", listener.local_endpoint().port(), kPassword, quick));
    ASSERT_FALSE(result);
    // Compares kind and text together: running out of time must be told apart from a refusal and
    // must name the host.
    EXPECT_EQ(result.error(), AppError::network("timed out connecting to 127.0.0.1"));
}

TEST_F(FakeServerTest, ReadTimeoutCountsSilenceNotTheWholeResponse)
{
    net::ConnectOptions options;
    // The answer contains three pauses of 400 ms, 1200 ms in total, which is longer than this
    // limit, while each single gap is shorter. A timer that is not restarted when bytes arrive
    // would therefore fail the test. The pieces ab, cd and ef fill the 6 bytes of the literal, and
    // the last pause falls between the literal and the closing parenthesis.
    options.read_timeout = 1s;
    FakeImapServer server(*s_pki,
        {"S: * OK hi", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK", "C: A2 UID FETCH 3 (UID BODY.PEEK[])",
            "R: * 1 FETCH (UID 3 BODY[] {6}\\r\\nab", "P: 400", "R: cd", "P: 400", "R: ef", "P: 400", "R: )\\r\\nA2 OK done\\r\\n"});
    auto result = play(server.port(), bind_op(op_fetch_body, std::vector<std::uint32_t> {3}), kPassword, options);
    EXPECT_EQ(show(result), "1 3=abcdef");
}

TEST_F(FakeServerTest, AShortLimitAfterLongOnesEndsOnTime)
{
    // The login is read under a 60 s inactivity limit; the wait that follows must still end on its
    // own, much shorter limit and leave the connection usable.
    net::ConnectOptions options;
    options.read_timeout = 60s;
    FakeImapServer server(*s_pki,
        {"S: * OK hi", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK", "C: A2 IDLE", "S: + idling",
            "C: DONE", "S: A2 OK done"});
    const auto start = std::chrono::steady_clock::now();
    auto result = play(server.port(), bind_op(op_idle, Duration(200ms), false), kPassword, options);
    EXPECT_EQ(show(result), "timed out");
    // A loose bound for slow machines, but well under 60 s: it only has to show that the 200 ms
    // limit ended the wait and not the older, longer one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Shows that DONE and its answer still went through after the timeout, so giving up a read did
    // not break the connection.
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
}

TEST_F(FakeServerTest, SilentServerEndsInNetworkErrorAfterTheReadTimeout)
{
    net::ConnectOptions quick;
    // Applies to the greeting as well as to the answer to a command; the two scripts fall silent
    // at one of these points each.
    quick.read_timeout = 100ms;
    for (std::vector<std::string> script : {
             std::vector<std::string> {"W"}, // no greeting
             std::vector<std::string> {"S: * OK hi", "W"}, // no answer to the login
         }) {
        FakeImapServer server(*s_pki, script);
        auto result = play(server.port(), nullptr, kPassword, quick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Network) << result.error();
        EXPECT_TRUE(result.error().text().starts_with("no answer from the server")) << result.error();
    }
}

// Stores 1 for a login and 2 for an error. The initial 0 remains if the coroutine is unwound
// before it gets that far. The shared pointer keeps the counter alive for both the task and the
// test.
Awaitable<void> connect_and_store(std::uint16_t port, std::shared_ptr<std::atomic<int>> outcome)
{
    auto result = co_await connect_imap("me@example.org", "localhost", port, kPassword);
    outcome->store(result ? 1 : 2);
}

TEST_F(FakeServerTest, AbortUnwindsABlockedReadWithoutAnError)
{
    FakeImapServer server(*s_pki, {"S: * OK hi", "W"});
    auto outcome = std::make_shared<std::atomic<int>>(0);
    auto task = async::spawn(connect_and_store(server.port(), outcome));
    // Give the task time to reach its read of the login answer; an earlier abort unwinds as well.
    std::this_thread::sleep_for(200ms);
    task.abort();
    // abort() asks the task to stop; joining waits until it has really ended. Only then is it
    // meaningful to read the outcome and let the server go.
    task.join_blocking();
    EXPECT_TRUE(task.was_aborted());
    // Still 0, so the code behind the co_await did not run. An abort must not look like a failed
    // connection, which would have stored 2.
    EXPECT_EQ(outcome->load(), 0);
}

// Receives a copy of the interrupt, and interrupting the copy must wake whoever waits on the
// original, so copies have to share their state.
Awaitable<void> interrupt_later(IdleInterrupt interrupt)
{
    // Usually lets the other coroutine reach its wait first. Should the interrupt come earlier, it
    // still counts, as the "idle interrupted" case shows.
    co_await async::sleep_for(20ms);
    interrupt.interrupt();
}

Awaitable<Result<std::string>> idle_interrupted_by_other_task(Session& s)
{
    QM_CO_TRY_VOID(co_await idle_start(s));
    IdleInterrupt interrupt;
    // Has to be started before the wait, as this coroutine does nothing else until the wait
    // returns. The 10 s limit is far longer than the 20 ms delay, so a lost interrupt gives
    // "other".
    auto other = async::spawn(interrupt_later(interrupt));
    QM_CO_TRY(auto event, co_await idle_wait(s, 10s, interrupt));
    // Lets the helper task finish before the session is used again, so that it does not outlive
    // the test.
    co_await other.join();
    QM_CO_TRY_VOID(co_await idle_done(s));
    co_return std::string(event == IdleEvent::Interrupted ? "interrupted" : "other");
}

TEST_F(FakeServerTest, IdleWaitIsInterruptedFromAnotherTask)
{
    FakeImapServer server(*s_pki,
        {"S: * OK hi", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK", "C: A2 IDLE", "S: + idling", "C: DONE", "S: A2 OK"});
    auto result = play(server.port(), idle_interrupted_by_other_task);
    EXPECT_EQ(show(result), "interrupted");
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
}

// The steps of a change-mark case; after each, '+' when INBOX carries the mark, '.' when not. An
// IDLE step first adds 'N' (ended on new data) or 'T' (its limit).
enum class Step { Select, Sync, SelectOther, Bodies, Flags, Headers, Capability, Store, UidExpunge, Idle };

// Runs the steps in order on one session and adds a character for INBOX after each, so the
// position in the string tells which step set the mark. A failing step ends the run with its error
// in place of the marks.
Awaitable<Result<std::string>> op_marks(Session& s, std::vector<Step> steps)
{
    // Named values: GCC 12 miscompiles string literals passed to a coroutine inside a coroutine.
    const std::string inbox = "INBOX", archive = "Archive", flag_set = "1:3", new_set = "4:*", all = "1:*", seen = "\\Seen",
                      uid = "42";
    const std::vector<std::uint32_t> body_uids = {3};
    std::string out;
    for (auto step : steps) {
        switch (step) {
        case Step::Select:
            QM_CO_TRY_VOID(co_await select_folder(s, inbox));
            break;
        case Step::Sync:
            QM_CO_TRY_VOID(co_await select_folder(s, inbox));
            // Clearing comes after the SELECT, because that SELECT may itself find a difference
            // and set the mark. In the other order the mark would still be there after a sync.
            s.clear_mailbox_changed(inbox);
            break;
        case Step::SelectOther:
            QM_CO_TRY_VOID(co_await select_folder(s, archive));
            break;
        case Step::Bodies:
            QM_CO_TRY_VOID(co_await fetch_body(s, body_uids));
            break;
        case Step::Flags: {
            // The replies are thrown away; this step is only about whether they count as changes.
            // The function is a named local so that it lives until the fetch has finished.
            const std::function<void(const FlagReply&)> keep = [](const FlagReply&) {};
            if (auto done = co_await s.fetch_flags(flag_set, true, keep); !done)
                co_return std::unexpected(imap_error(std::move(done).error()));
            break;
        }
        case Step::Headers:
            QM_CO_TRY_VOID(co_await fetch_headers(s, inbox, new_set, true));
            break;
        case Step::Capability:
            QM_CO_TRY_VOID(co_await capabilities(s));
            break;
        case Step::Store:
            QM_CO_TRY_VOID(co_await store_flags(s, all, seen));
            break;
        case Step::UidExpunge:
            // Calls the session directly and not expunge_uid(), which would first send a STORE and
            // a CAPABILITY. That way the exchange holds the UID EXPUNGE alone.
            if (auto done = co_await s.uid_expunge(uid); !done)
                co_return std::unexpected(imap_error(std::move(done).error()));
            break;
        case Step::Idle: {
            QM_CO_TRY_VOID(co_await idle_start(s));
            // The interrupt is new and has not been fired, so the wait can end on a change or on
            // its limit.
            QM_CO_TRY(auto event, co_await idle_wait(s, 200ms, IdleInterrupt {}));
            QM_CO_TRY_VOID(co_await idle_done(s));
            out += event == IdleEvent::NewData ? 'N' : 'T';
            break;
        }
        }
        // Asks about INBOX even while Archive is selected, which shows whether changes there are
        // wrongly charged to INBOX.
        out += s.mailbox_changed(inbox) ? '+' : '.';
    }
    co_return out;
}

TEST_F(FakeServerTest, ChangesReportedOutsideTheCommandsOwnAnswerMarkTheSelectedMailbox)
{
    // What the server says about INBOX at the first SELECT: 3 messages and UIDNEXT 10. Later
    // SELECTs are judged against these numbers, so changing them here changes the expected marks.
    const std::vector<std::string> select = {"S: * 3 EXISTS", "S: * 1 RECENT", "S: * OK [UIDVALIDITY 7] v",
        "S: * OK [UIDNEXT 10] n", "S: * FLAGS (\\Seen)"};
    // The exchange of a SELECT of INBOX (A`tag`) that reports `exists` and `uid_next`.
    const auto select_inbox = [](int tag, int exists, int uid_next) {
        const auto t = "A" + std::to_string(tag);
        return std::vector<std::string> {"C: " + t + " SELECT \"INBOX\"", "S: * " + std::to_string(exists) + " EXISTS",
            "S: * OK [UIDVALIDITY 7] v", "S: * OK [UIDNEXT " + std::to_string(uid_next) + "] n", "S: " + t + " OK done"};
    };
    // Puts the line in front of the last one, because the last is the tagged completion and data
    // behind it would no longer belong to the SELECT. The list must not be empty. It is a copy, so
    // the caller's exchange stays as it was.
    const auto with_modseq = [](std::vector<std::string> lines, int modseq) {
        lines.insert(lines.end() - 1, "S: * OK [HIGHESTMODSEQ " + std::to_string(modseq) + "] m");
        return lines;
    };
    const auto first = [&] {
        auto lines = std::vector<std::string> {"C: A2 SELECT \"INBOX\""};
        lines.insert(lines.end(), select.begin(), select.end());
        lines.push_back("S: A2 OK done");
        return lines;
    }();
    // Joins two exchanges into a new one; the first is taken by value so that shared pieces such
    // as `first` can be used again.
    const auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Left without its completion, and so is `capability`, so that a case can slip in unrequested
    // data before the tagged OK. Both use tag A3 and so fit just behind a login and one SELECT.
    const std::vector<std::string> bodies = {"C: A3 UID FETCH 3 (UID BODY.PEEK[])", "S: * 1 FETCH (UID 3 BODY[] {3}", "R: abc)\\r\\n"};
    const std::vector<std::string> capability = {"C: A3 CAPABILITY", "S: * CAPABILITY IMAP4rev1"};
    // `marks` has one character per step, and an Idle step has a letter before it: ".+N+" is a
    // SELECT without a mark, a command that sets it, and an IDLE that ends on it without clearing
    // it.
    struct MarkCase {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> exchange; // after the login
        std::string marks;
    };
    // What counts is whether the command explains the data. FLAGS for UID 5 in a fetch of the body
    // of UID 3 is a change, while the same kind of reply to a flag fetch is the answer. In an own
    // UID EXPUNGE the lost message is expected, but 3 messages minus 1 leaves 2, so a following 3
    // EXISTS means that one arrived. A HIGHESTMODSEQ needs an earlier one to compare with: the
    // sync brings 12, and the next SELECT with 15 sets the mark.
    const std::vector<MarkCase> cases = {
        {"the data of a first SELECT", {Step::Select}, first, "."},
        {"EXISTS in a body fetch", {Step::Select, Step::Bodies}, with(with(first, bodies), {"S: * 4 EXISTS", "S: A3 OK done"}), ".+"},
        {"EXPUNGE in a body fetch", {Step::Select, Step::Bodies}, with(with(first, bodies), {"S: * 2 EXPUNGE", "S: A3 OK done"}), ".+"},
        {"flags of another client in a body fetch", {Step::Select, Step::Bodies},
            with(with(first, bodies), {"S: * 2 FETCH (UID 5 FLAGS (\\Seen))", "S: A3 OK done"}), ".+"},
        {"RECENT in a capability", {Step::Select, Step::Capability}, with(with(first, capability), {"S: * 4 RECENT", "S: A3 OK done"}), ".+"},
        {"VANISHED in a capability", {Step::Select, Step::Capability},
            with(with(first, capability), {"S: * VANISHED 5:6", "S: A3 OK done"}), ".+"},
        {"FETCH in a capability", {Step::Select, Step::Capability},
            with(with(first, capability), {"S: * 2 FETCH (FLAGS ())", "S: A3 OK done"}), ".+"},
        {"keep-alive and other data in a capability", {Step::Select, Step::Capability},
            with(with(first, capability), {"S: * OK still here", "S: * FLAGS (\\Seen)", "S: A3 OK done"}), ".."},
        {"the replies of a flag fetch", {Step::Select, Step::Flags},
            with(first, {"C: A3 UID FETCH 1:3 (UID FLAGS)", "S: * 1 FETCH (UID 1 FLAGS (\\Seen))", "S: * 2 FETCH (FLAGS () UID 3)",
                            "S: * 1 FETCH (UID 1 FLAGS ())", "S: A3 OK done"}),
            ".."},
        {"the replies of a header fetch", {Step::Select, Step::Headers},
            with(first, {"C: A3 UID FETCH 4:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
                            "S: * 3 FETCH (UID 3 FLAGS () RFC822.SIZE 4 BODY[HEADER] {2}", "R: \\r\\n)\\r\\n", "S: A3 OK done"}),
            ".."},
        {"the echo of a STORE", {Step::Select, Step::Store},
            with(first, {"C: A3 UID STORE 1:* +FLAGS.SILENT (\\Seen)", "S: * 1 FETCH (UID 1 FLAGS (\\Seen))", "S: A3 OK done"}), ".."},
        {"the expunges of an own UID EXPUNGE", {Step::Select, Step::UidExpunge},
            with(first, {"C: A3 UID EXPUNGE 42", "S: * 3 EXPUNGE", "S: * VANISHED 42", "S: A3 OK done"}), ".."},
        {"new mail in an own UID EXPUNGE", {Step::Select, Step::UidExpunge},
            with(first, {"C: A3 UID EXPUNGE 42", "S: * 3 EXPUNGE", "S: * 3 EXISTS", "S: A3 OK done"}), ".+"},
        {"a SELECT that finds the same state", {Step::Select, Step::Select}, with(first, select_inbox(3, 3, 10)), ".."},
        {"a SELECT that finds more messages", {Step::Select, Step::Select}, with(first, select_inbox(3, 4, 11)), ".+"},
        {"a SELECT that finds a new UIDNEXT", {Step::Select, Step::Select}, with(first, select_inbox(3, 3, 11)), ".+"},
        {"a SELECT that finds a new HIGHESTMODSEQ", {Step::Select, Step::Sync, Step::Select},
            with(with(first, with_modseq(select_inbox(3, 3, 10), 12)), with_modseq(select_inbox(4, 3, 10), 15)), "..+"},
        // Back from another mailbox, only a HIGHESTMODSEQ can tell that no flag changed meanwhile.
        {"changes of another mailbox, then back without HIGHESTMODSEQ", {Step::Select, Step::SelectOther, Step::Capability, Step::Select},
            with(with(with(first, {"C: A3 SELECT \"Archive\"", "S: * 9 EXISTS", "S: A3 OK done", "C: A4 CAPABILITY", "S: * 10 EXISTS",
                                      "S: * 2 FETCH (FLAGS (\\Seen))", "S: A4 OK done"}),
                     select_inbox(5, 3, 10)),
                {}),
            "...+"},
        {"back from another mailbox with the same HIGHESTMODSEQ", {Step::Select, Step::SelectOther, Step::Select},
            with(with(with_modseq(select_inbox(2, 3, 10), 12), {"C: A3 SELECT \"Archive\"", "S: * 9 EXISTS", "S: A3 OK done"}),
                with_modseq(select_inbox(4, 3, 10), 12)),
            "..."},
        {"a sync clears the mark and a later change sets it again", {Step::Select, Step::Capability, Step::Sync, Step::Bodies},
            with(with(with(with(first, capability), {"S: * 4 EXISTS", "S: A3 OK done"}), select_inbox(4, 4, 11)),
                {"C: A5 UID FETCH 3 (UID BODY.PEEK[])", "S: * 1 FETCH (UID 3 BODY[] {3}", "R: abc)\\r\\n", "S: * 5 EXISTS",
                    "S: A5 OK done"}),
            ".+.+"},
        {"IDLE ends at once on a mark set before it", {Step::Select, Step::Capability, Step::Idle},
            with(with(with(first, capability), {"S: * 4 EXISTS", "S: A3 OK done"}),
                {"C: A4 IDLE", "S: + idling", "C: DONE", "S: A4 OK done"}),
            ".+N+"},
        {"IDLE after a sync waits", {Step::Select, Step::Capability, Step::Sync, Step::Idle},
            with(with(with(with(first, capability), {"S: * 4 EXISTS", "S: A3 OK done"}), select_inbox(4, 4, 11)),
                {"C: A5 IDLE", "S: + idling", "C: DONE", "S: A5 OK done"}),
            ".+.T."},
        {"a change reported after DONE", {Step::Select, Step::Idle},
            with(first, {"C: A3 IDLE", "S: + idling", "C: DONE", "S: * 4 EXISTS", "S: A3 OK done"}), ".T+"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> script = {"S: * OK ready", "C: A1 LOGIN \"me@example.org\" \"secret\"", "S: A1 OK in"};
        script.insert(script.end(), c.exchange.begin(), c.exchange.end());
        FakeImapServer server(*s_pki, script);
        auto result = play(server.port(), bind_op(op_marks, c.steps));
        EXPECT_EQ(show(result), c.marks) << c.name;
        // Also catches a step that sent a command too many, or one under another tag, even if the
        // marks came out right.
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
    }
}

// Asks for mod-sequences twice (a CAPABILITY first when `ask` says so) and tells each answer.
Awaitable<Result<std::string>> op_enable_twice(Session& s, bool ask)
{
    if (ask)
        QM_CO_TRY_VOID(co_await capabilities(s));
    std::string out;
    // The second call must repeat the first answer without asking the server again; the scripts
    // hold one ENABLE at most.
    for (int i = 0; i < 2; ++i) {
        // A refusal by the server is not an error but the answer false, so that the session can go
        // on without mod-sequences.
        auto enabled = co_await s.enable_mod_sequences();
        if (!enabled)
            co_return std::unexpected(imap_error(std::move(enabled).error()));
        out += *enabled ? "yes " : "no ";
    }
    co_return out;
}

TEST_F(FakeServerTest, ModSequencesAreEnabledOnceAndOnlyWhereTheServerNamedThemAfterTheLogin)
{
    struct EnableCase {
        std::string name;
        std::string greeting, login; // the login's completion
        bool ask;
        std::vector<std::string> exchange;
        std::string result;
    };
    const std::vector<std::string> enable = {"C: A2 ENABLE CONDSTORE", "S: * ENABLED CONDSTORE", "S: A2 OK enabled"};
    // Capabilities in the greeting do not count, since they were stated before the login; those in
    // the login's completion or in a later CAPABILITY answer do. The tagged OK is enough even
    // without an ENABLED line, as the fourth case shows. After a NO the second call must not try
    // again.
    const std::vector<EnableCase> cases = {
        {"named by the login's completion", "S: * OK hi", "S: A1 OK [CAPABILITY IMAP4rev1 CONDSTORE] in", false, enable, "yes yes "},
        {"named only before the login", "S: * OK [CAPABILITY IMAP4rev1 CONDSTORE] hi", "S: A1 OK in", false, {}, "no no "},
        {"not named", "S: * OK hi", "S: A1 OK [CAPABILITY IMAP4rev1 IDLE] in", false, {}, "no no "},
        {"named by a CAPABILITY answer", "S: * OK hi", "S: A1 OK in", true,
            {"C: A2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 CONDSTORE", "S: A2 OK done", "C: A3 ENABLE CONDSTORE",
                "S: A3 OK enabled"},
            "yes yes "},
        {"refused", "S: * OK hi", "S: A1 OK [CAPABILITY IMAP4rev1 CONDSTORE] in", false, {"C: A2 ENABLE CONDSTORE", "S: A2 NO not now"},
            "no no "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> script = {c.greeting, "C: A1 LOGIN \"me@example.org\" \"secret\"", c.login};
        script.insert(script.end(), c.exchange.begin(), c.exchange.end());
        FakeImapServer server(*s_pki, script);
        const bool ask = c.ask;
        auto result = play(server.port(), [ask](Session& s) { return op_enable_twice(s, ask); });
        EXPECT_EQ(show(result), c.result) << c.name;
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {}) << c.name;
        // Nothing more was sent than the script expects.
        EXPECT_EQ(server.received().size(), 1 + std::ranges::count_if(c.exchange, [](const std::string& l) { return l.starts_with("C: "); }))
            << c.name;
    }
}

} // namespace
} // namespace qm::imap
