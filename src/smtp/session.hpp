#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/transport.hpp"
#include "smtp/capabilities.hpp"
#include "smtp/client.hpp"
#include "smtp/command.hpp"
#include "smtp/reply.hpp"

namespace qm::smtp {

// One SMTP connection, owned by one task; its operations never overlap.
class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects, reads the greeting and says EHLO; in StartTls mode then STARTTLS, the handshake and
    // EHLO again, so that only the capabilities offered under TLS count. On 587 nothing but EHLO
    // and STARTTLS is ever sent in plain text.
    static Awaitable<SmtpResult<std::unique_ptr<Session>>> open(
        const SmtpServer& server, TlsMode mode, std::shared_ptr<net::TlsContext> tls, const SmtpOptions& options);

    // XOAUTH2 for an OAuth credential; PLAIN (with an initial response) else LOGIN for a password.
    Awaitable<SmtpResult<void>> login(std::string_view user, const Credential& credential);
    // MAIL FROM, RCPT TO for each recipient, DATA with the dot-stuffed bytes.
    Awaitable<SmtpResult<void>> transaction(const OutgoingMessage& message);
    Awaitable<SmtpResult<Reply>> noop();
    // QUIT and its reply; the outcome does not matter to anyone.
    Awaitable<void> quit();

    const Capabilities& capabilities() const { return m_capabilities; }

private:
    Session(std::unique_ptr<net::Transport> transport, const SmtpOptions& options);

    Awaitable<SmtpResult<void>> send(const Command& command);
    Awaitable<SmtpResult<Reply>> read_reply();
    // Sends the command and reads its reply.
    Awaitable<SmtpResult<Reply>> exchange(const Command& command);
    // The same for a command that may have been refused by its writer.
    Awaitable<SmtpResult<Reply>> expect_any(const SmtpResult<Command>& command);
    // The same, expecting a reply of class `want` (2 or 3); 4xx and 5xx become reply errors.
    Awaitable<SmtpResult<Reply>> expect(const SmtpResult<Command>& command, int want);
    Awaitable<SmtpResult<void>> ehlo();
    Awaitable<SmtpResult<void>> starttls(std::shared_ptr<net::TlsContext> tls);

    std::unique_ptr<net::Transport> m_transport;
    SmtpOptions m_options;
    std::string m_ehlo_name;
    ReplyFramer m_framer;
    Capabilities m_capabilities;
};

// Of a reply: itself when its class is `want`; a reply error for 4xx and 5xx; a response error for
// any other class.
SmtpResult<Reply> expect_class(Reply reply, int want);

} // namespace qm::smtp
