/*
 * Drives one SMTP conversation over a transport: connect, greeting, EHLO, optional TLS upgrade,
 * login, mail transaction, goodbye. Each step encodes a command, writes it, and reads replies
 * through the framer until one is complete; the reply's class then decides between going on and
 * returning an error. Login depends on the capabilities stored by the latest EHLO, so `open` must
 * have finished first. A failed step ends its operation at once, without sending QUIT or undoing
 * earlier steps.
 */
#include "smtp/session.hpp"

#include "core/base64.hpp"
#include "net/xoauth2.hpp"

namespace qm::smtp {
namespace {

std::string seconds_text(Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

SmtpError connect_error(const net::ConnectFailure& failure, const std::string& host)
{
    using Kind = net::ConnectFailure::Kind;
    switch (failure.kind) {
    case Kind::TimedOut:
        return SmtpError::io(SmtpError::Kind::Network, "timed out connecting to " + host, true);
    case Kind::Lookup:
    case Kind::Refused:
        return SmtpError::io(SmtpError::Kind::Network, failure.text, false);
    case Kind::Tls:
        break;
    }
    // Only a TLS failure gets here. It carries no I/O flag, so its kind alone decides how it is
    // reported to the user.
    return SmtpError::of(SmtpError::Kind::Tls, failure.text);
}

SmtpError transport_error(const net::TransportError& error)
{
    if (error.kind == net::TransportError::Kind::ConnectionLost)
        return SmtpError::io(SmtpError::Kind::Connection, "the server closed the connection", false);
    // A time limit is recognised only by the text's beginning, so the transport's wording matters
    // here: a changed prefix would turn a timeout into an ordinary network failure.
    return SmtpError::io(SmtpError::Kind::Network, error.text, error.text.starts_with("timed out"));
}

} // namespace

// With `want` 2, 250 passes, 450 becomes Transient, 550 Permanent, and 354 an "unexpected reply"
// Response error. A 4xx or 5xx keeps its code; an unexpected 2xx or 3xx has it only in the text.
SmtpResult<Reply> expect_class(Reply reply, int want)
{
    if (reply.kind() == want)
        return reply;
    if (reply.kind() == 4 || reply.kind() == 5)
        return std::unexpected(SmtpError::reply(reply.code, reply.text()));
    return std::unexpected(SmtpError::of(SmtpError::Kind::Response,
        "unexpected reply " + std::to_string(reply.code) + (reply.text().empty() ? "" : " " + reply.text())));
}

Session::Session(std::unique_ptr<net::Transport> transport, const SmtpOptions& options)
    : m_transport(std::move(transport))
    , m_options(options)
    , m_ehlo_name(options.ehlo_name.empty() ? ehlo_name() : options.ehlo_name)
{
}

// `server` and `options` are references used across suspensions, so both must live until the
// result is there. The session itself keeps its own copy of the options.
Awaitable<SmtpResult<std::unique_ptr<Session>>> Session::open(
    const SmtpServer& server, TlsMode mode, std::shared_ptr<net::TlsContext> tls, const SmtpOptions& options)
{
    const net::ConnectOptions connect {options.connect_timeout, options.timeout};
    std::string host = server.host;
    net::ConnectResult<std::unique_ptr<net::Transport>> opened;
    if (mode == TlsMode::Implicit) {
        auto context = tls;
        opened = co_await net::Transport::open_tls(std::move(host), server.port, std::move(context), connect);
    } else {
        opened = co_await net::Transport::open_plain(std::move(host), server.port, connect);
    }
    if (!opened)
        co_return std::unexpected(connect_error(opened.error(), server.host));
    // The constructor is private, which rules out std::make_unique. From here on, any early return
    // destroys the session and with it the transport it owns.
    std::unique_ptr<Session> session(new Session(std::move(*opened), options));

    // The server speaks first in SMTP, so the greeting must be taken before EHLO; otherwise it
    // would be read as the reply to EHLO and every later reply would be off by one.
    QM_CO_TRY(auto greeting, co_await session->read_reply());
    QM_CO_TRY_VOID(expect_class(std::move(greeting), 2));
    QM_CO_TRY_VOID(co_await session->ehlo());
    if (mode == TlsMode::StartTls) {
        // Without the offer the attempt ends here, before any login data is sent; there is no
        // fallback to plain text.
        if (!session->m_capabilities.has("STARTTLS"))
            co_return std::unexpected(SmtpError::of(SmtpError::Kind::Client,
                "the server on port " + std::to_string(server.port) + " does not offer STARTTLS"));
        QM_CO_TRY_VOID(co_await session->starttls(std::move(tls)));
        // This replaces the capabilities learned in plain text, which could have been altered on
        // the way, so login sees only what was offered under TLS.
        QM_CO_TRY_VOID(co_await session->ehlo());
    }
    co_return std::move(session);
}

Awaitable<SmtpResult<void>> Session::send(const Command& command)
{
    // The trace gets the redacted form and is called before the write, so a command whose write
    // fails is still traced.
    if (m_options.trace)
        m_options.trace('C', command.trace);
    auto written = co_await m_transport->write(command.wire);
    if (!written)
        co_return std::unexpected(transport_error(written.error()));
    co_return SmtpResult<void> {};
}

Awaitable<SmtpResult<Reply>> Session::read_reply()
{
    auto deadline = std::chrono::steady_clock::now() + m_options.timeout;
    for (;;) {
        // The framer is asked before the connection: a reply that arrived together with an earlier
        // one is returned without waiting for bytes that may never come.
        QM_CO_TRY(auto reply, m_framer.next());
        if (reply) {
            // Lines are rebuilt from code and text, so a bare "250" is traced as "250 " with a
            // trailing space.
            if (m_options.trace)
                for (std::size_t i = 0; i < reply->lines.size(); ++i)
                    m_options.trace('S',
                        std::to_string(reply->code) + (i + 1 < reply->lines.size() ? "-" : " ") + reply->lines[i]);
            co_return std::move(*reply);
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        std::string bytes;
        std::optional<std::size_t> got;
        if (left > Duration::zero()) {
            auto read = co_await m_transport->read_some(bytes, left);
            if (!read)
                co_return std::unexpected(transport_error(read.error()));
            got = *read;
        }
        // `got` is still empty if the deadline had passed before the read, or if the read itself
        // reported no count; both are reported as silence.
        if (!got)
            co_return std::unexpected(SmtpError::io(SmtpError::Kind::Network,
                "no answer from the server within " + seconds_text(m_options.timeout) + " s", true));
        // A read of zero bytes adds nothing and leaves the deadline alone, so empty reads cannot
        // extend the wait.
        m_framer.feed(bytes);
        // The limit counts silence: a long reply may take long while bytes keep coming.
        if (*got > 0)
            deadline = std::chrono::steady_clock::now() + m_options.timeout;
    }
}

Awaitable<SmtpResult<Reply>> Session::exchange(const Command& command)
{
    QM_CO_TRY_VOID(co_await send(command));
    co_return co_await read_reply();
}

// Returns whatever reply comes, 4xx and 5xx included, for callers that judge the code themselves.
// A command its encoder refused comes back as that error with nothing written.
Awaitable<SmtpResult<Reply>> Session::expect_any(const SmtpResult<Command>& command)
{
    if (!command)
        co_return std::unexpected(command.error());
    co_return co_await exchange(*command);
}

Awaitable<SmtpResult<Reply>> Session::expect(const SmtpResult<Command>& command, int want)
{
    QM_CO_TRY(auto reply, co_await expect_any(command));
    co_return expect_class(std::move(reply), want);
}

Awaitable<SmtpResult<void>> Session::ehlo()
{
    const auto command = encode_command("EHLO", m_ehlo_name);
    QM_CO_TRY(auto reply, co_await expect(command, 2));
    m_capabilities = Capabilities::from_ehlo(reply);
    co_return SmtpResult<void> {};
}

Awaitable<SmtpResult<void>> Session::starttls(std::shared_ptr<net::TlsContext> tls)
{
    const auto command = encode_command("STARTTLS");
    QM_CO_TRY_VOID(co_await expect(command, 2));
    // Whatever came with or after the go-ahead was sent in plain text by someone; read as the
    // first protected replies, it would let that someone answer for the server (RFC 3207 §5).
    if (m_framer.holds_bytes() || m_transport->unread_bytes() > 0)
        co_return std::unexpected(
            SmtpError::of(SmtpError::Kind::Response, "the server sent more after its STARTTLS reply, before TLS began"));
    auto secured = co_await m_transport->start_tls(std::move(tls));
    if (!secured)
        co_return std::unexpected(connect_error(secured.error(), {}));
    // The protected stream starts with a fresh framer, so no state from the plain-text part
    // carries over.
    m_framer = ReplyFramer();
    co_return SmtpResult<void> {};
}

Awaitable<SmtpResult<void>> Session::login(std::string_view user, const Credential& credential)
{
    // AUTH may be announced without naming a mechanism; that counts as no login, and the list is
    // therefore not empty in the message at the end.
    if (!m_capabilities.auth_offered || m_capabilities.auth_mechanisms.empty())
        co_return std::unexpected(SmtpError::of(SmtpError::Kind::Client, "the server offers no login"));
    if (credential.kind == Credential::Kind::OAuth) {
        if (!m_capabilities.has_mechanism("XOAUTH2"))
            co_return std::unexpected(SmtpError::of(SmtpError::Kind::Client, "the server offers no XOAUTH2 login"));
        const auto response = base64_encode(net::xoauth2_response(user, credential.secret));
        // The whole argument is marked secret, so the trace shows "AUTH <redacted>" without the
        // mechanism's name.
        const auto auth = encode_command("AUTH", "XOAUTH2 " + response, Argument::Secret);
        // `expect` with class 2 would turn 334 into a Response error and lose the refusal that
        // follows, so the raw reply is needed here.
        QM_CO_TRY(auto reply, co_await expect_any(auth));
        // A 334 here carries the server's error report; an empty line acknowledges it and the
        // final refusal follows.
        if (reply.code == 334) {
            const auto acknowledge = encode_secret_line("");
            QM_CO_TRY(auto final_reply, co_await expect_any(acknowledge));
            reply = std::move(final_reply);
            if (reply.code == 334)
                co_return std::unexpected(
                    SmtpError::of(SmtpError::Kind::Response, "the server asked for XOAUTH2 data again after its error report"));
        }
        // Judges either the first reply or the one after the acknowledgement: 235 passes, while
        // 535 becomes a Permanent error with the server's text.
        QM_CO_TRY_VOID(expect_class(std::move(reply), 2));
        co_return SmtpResult<void> {};
    }
    if (m_capabilities.has_mechanism("PLAIN")) {
        std::string plain;
        // PLAIN is an empty authorization identity, the user and the password, separated by NUL.
        // User "a" with password "b" gives the bytes 0, 'a', 0, 'b', in base64 "AGEAYg==". The NUL
        // must be appended as a char, since the literal "\0" would append nothing.
        plain += '\0';
        plain += user;
        plain += '\0';
        plain += credential.secret;
        const auto auth = encode_command("AUTH", "PLAIN " + base64_encode(plain), Argument::Secret);
        // The data went along with the command, so success must come at once; a 334 challenge is
        // an error here.
        QM_CO_TRY_VOID(co_await expect(auth, 2));
        co_return SmtpResult<void> {};
    }
    if (m_capabilities.has_mechanism("LOGIN")) {
        // This line holds no login data and is traced in full; the user name and the password
        // follow as redacted lines, each sent only after a 3xx reply asks for it.
        const auto auth = encode_command("AUTH", "LOGIN");
        const auto name = encode_secret_line(base64_encode(user));
        const auto password = encode_secret_line(base64_encode(credential.secret));
        QM_CO_TRY_VOID(co_await expect(auth, 3));
        QM_CO_TRY_VOID(co_await expect(name, 3));
        QM_CO_TRY_VOID(co_await expect(password, 2));
        co_return SmtpResult<void> {};
    }
    std::string offered;
    for (const auto& mechanism : m_capabilities.auth_mechanisms)
        offered += (offered.empty() ? "" : " ") + mechanism;
    co_return std::unexpected(
        SmtpError::of(SmtpError::Kind::Client, "no login mechanism in common with the server (it offers " + offered + ")"));
}

Awaitable<SmtpResult<void>> Session::transaction(const OutgoingMessage& message)
{
    // Every command is checked before the first is sent, so a refused address sends nothing.
    auto mail = encode_command("MAIL", "FROM:<" + message.envelope.from + ">");
    if (!mail)
        co_return std::unexpected(mail.error());
    std::vector<Command> recipients;
    for (const auto& to : message.envelope.to) {
        QM_CO_TRY(auto rcpt, encode_command("RCPT", "TO:<" + to + ">"));
        recipients.push_back(std::move(rcpt));
    }
    // Checked before MAIL, so an empty recipient list opens no transaction on the server.
    if (recipients.empty())
        co_return std::unexpected(SmtpError::of(SmtpError::Kind::Client, "the message has no recipient"));
    QM_CO_TRY_VOID(co_await expect(mail, 2));
    // One at a time, each awaiting its reply. A single refused recipient ends the transaction
    // before DATA, so nobody gets the message, not even those already accepted. No RSET is sent.
    for (const auto& rcpt : recipients)
        QM_CO_TRY_VOID(co_await expect(rcpt, 2));
    const auto data_command = encode_command("DATA");
    // DATA needs a 3xx go-ahead, normally 354; a 2xx here is an error and the message is not sent.
    QM_CO_TRY_VOID(co_await expect(data_command, 3));
    // Built directly because `encode_command` would refuse the line breaks a message must have.
    // The size traced is that of the original bytes, before dots are doubled and the end mark is
    // added.
    const Command data {dot_stuff(message.bytes), "<message of " + std::to_string(message.bytes.size()) + " bytes>"};
    QM_CO_TRY_VOID(co_await send(data));
    QM_CO_TRY(auto reply, co_await read_reply());
    // Only this reply tells whether the server took the message; a successful write alone does
    // not.
    QM_CO_TRY_VOID(expect_class(std::move(reply), 2));
    co_return SmtpResult<void> {};
}

// A refusal such as 502 comes back as a reply, not as an error; errors are left for a failing
// connection or an unreadable answer.
Awaitable<SmtpResult<Reply>> Session::noop()
{
    const auto command = encode_command("NOOP");
    co_return co_await expect_any(command);
}

Awaitable<void> Session::quit()
{
    const auto command = encode_command("QUIT");
    // The result is dropped, errors included, but the wait is real: a silent server can hold this
    // up for the full reply timeout.
    co_await expect_any(command);
}

} // namespace qm::smtp
