#include "imap/connect.hpp"

#include <array>

#include "net/xoauth2.hpp"

namespace qm::imap {
namespace {

// RFC 5530 codes that say the refusal is temporary, not a verdict on the credential.
bool temporary_refusal(const std::optional<std::string>& code)
{
    static constexpr std::array<std::string_view, 4> codes {"UNAVAILABLE", "SERVERBUG", "LIMIT", "INUSE"};
    if (!code)
        return false;
    for (auto c : codes)
        if (*code == c)
            return true;
    return false;
}

AppError login_error(ClientError error)
{
    if (error.kind == ClientError::Kind::No || error.kind == ClientError::Kind::Bad) {
        if (temporary_refusal(error.code))
            return AppError::network(std::move(error.text));
        return AppError::auth(std::move(error.text));
    }
    return imap_error(std::move(error));
}

} // namespace

Awaitable<Result<std::unique_ptr<Session>>> connect_imap(std::string_view email, std::string host,
    std::uint16_t port, const Credential& credential, net::ConnectOptions options)
{
    std::string user(email);
    std::string secret = credential.secret;
    auto kind = credential.kind;
    QM_CO_TRY(auto session, co_await Session::open(std::move(host), port, options));
    // The greeting (OK, PREAUTH, even BYE) is not examined: the login follows in every case.
    ClientResult<void> login;
    if (kind == Credential::Kind::Password) {
        login = co_await session->login(user, secret);
    } else {
        std::string answer = net::xoauth2_response(user, secret);
        // The first challenge gets the token; a second one is the server's error report, which
        // an empty line acknowledges so the tagged NO follows. Anything more is refused.
        // A named local: GCC 12 destroys temporaries of a co_await expression twice.
        Session::Responder respond = [answer](std::size_t round, std::string_view) -> ClientResult<std::string> {
            if (round == 0)
                return answer;
            if (round == 1)
                return std::string();
            return std::unexpected(ClientError::parse("server asked for XOAUTH2 data again after its error challenge"));
        };
        login = co_await session->authenticate("XOAUTH2", std::move(respond));
    }
    if (!login)
        co_return std::unexpected(login_error(std::move(login).error()));
    co_return std::move(session);
}

} // namespace qm::imap
