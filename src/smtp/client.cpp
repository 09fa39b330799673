/*
 * Sends a message or tests an account's login over SMTP, opening a new Session for each call. Both
 * paths open, log in, do their own step and quit, and return early if opening, login or the mail
 * transaction fails. The transport's server, credential, options and TLS context stay unchanged,
 * so one object can serve several calls.
 */
#include "smtp/client.hpp"

#include "net/transport.hpp"
#include "smtp/session.hpp"

namespace qm::smtp {

// Only 587 starts in plain text and upgrades; every other port, 25 included, gets TLS from the
// first byte.
TlsMode tls_mode_for_port(std::uint16_t port) { return port == 587 ? TlsMode::StartTls : TlsMode::Implicit; }

SmtpServer SmtpServer::of(const settings::AccountConfig& account) { return {account.smtp_host, account.smtp_port, account.email}; }

// The mode is read from m_server because the parameter has been moved from by then; m_server must
// therefore stay declared before m_mode.
SmtpTransport::SmtpTransport(
    SmtpServer server, Credential credential, SmtpOptions options, std::shared_ptr<boost::asio::ssl::context> tls)
    : m_server(std::move(server))
    , m_credential(std::move(credential))
    , m_options(std::move(options))
    , m_mode(tls_mode_for_port(m_server.port))
    , m_tls(std::move(tls))
{
}

Awaitable<SmtpResult<void>> SmtpTransport::send(const OutgoingMessage& message) const
{
    // A copy of the shared pointer is moved into the session, so the member remains for the next
    // call.
    auto tls = m_tls;
    QM_CO_TRY(auto session, co_await Session::open(m_server, m_mode, std::move(tls), m_options));
    QM_CO_TRY_VOID(co_await session->login(m_server.user, m_credential));
    QM_CO_TRY_VOID(co_await session->transaction(message));
    // The result of quit is not examined: the transaction has already succeeded, and a failure
    // reported here could lead a caller to send the message twice.
    co_await session->quit();
    co_return SmtpResult<void> {};
}

Awaitable<SmtpResult<void>> SmtpTransport::check() const
{
    auto tls = m_tls;
    QM_CO_TRY(auto session, co_await Session::open(m_server, m_mode, std::move(tls), m_options));
    QM_CO_TRY_VOID(co_await session->login(m_server.user, m_credential));
    // The check proves the connection and the login; what NOOP answers does not matter.
    co_await session->noop();
    co_await session->quit();
    co_return SmtpResult<void> {};
}

// A TLS context that cannot be made is reported here, before any connection is tried.
Result<SmtpTransport> build_smtp_transport(SmtpServer server, Credential credential, SmtpOptions options)
{
    auto tls = net::make_tls_context();
    if (!tls)
        return std::unexpected(AppError::network("SMTP: " + tls.error()));
    return SmtpTransport(std::move(server), std::move(credential), std::move(options), std::move(*tls));
}

Result<SmtpTransport> build_smtp_transport(const settings::AccountConfig& account, const Credential& credential, SmtpOptions options)
{
    return build_smtp_transport(SmtpServer::of(account), credential, std::move(options));
}

} // namespace qm::smtp
