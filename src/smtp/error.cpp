/*
 * Builds the client's errors, words them, and at the end maps them to the AppError the rest of the
 * program sees. The factories set the I/O and time-limit flags on a cause, and `smtp_error` later
 * decides by those flags and the kind, not by the text.
 */
#include "smtp/error.hpp"

#include <ostream>

namespace qm::smtp {

SmtpError SmtpError::reply(int code, std::string text)
{
    // 421 gives Transient and 550 Permanent. Anything below 500 counts as Transient, so the caller
    // must pass only 4xx and 5xx codes.
    SmtpError error {code >= 500 ? Kind::Permanent : Kind::Transient, code};
    if (!text.empty())
        error.causes.push_back({std::move(text)});
    return error;
}

SmtpError SmtpError::of(Kind kind, std::string cause) { return {kind, std::nullopt, {{std::move(cause)}}}; }

SmtpError SmtpError::io(Kind kind, std::string cause, bool timed_out)
{
    return {kind, std::nullopt, {{std::move(cause), true, timed_out}}};
}

std::string SmtpError::kind_text() const
{
    // "?" shows when a Transient or Permanent error was built without a code, which `of` and `io`
    // allow.
    const std::string code_text = code ? std::to_string(*code) : std::string("?");
    switch (kind) {
    case Kind::Transient:
        return "transient error (" + code_text + ")";
    case Kind::Permanent:
        return "permanent error (" + code_text + ")";
    case Kind::Tls:
        return "tls error";
    case Kind::Response:
        return "response error";
    case Kind::Client:
        return "internal client error";
    case Kind::Connection:
        return "Connection error";
    case Kind::Network:
        return "network error";
    case Kind::Shutdown:
        return "transport has been shut down";
    }
    return "internal client error";
}

std::string SmtpError::description() const
{
    std::string out = kind_text();
    for (const auto& cause : causes) {
        out += ": ";
        out += cause.text;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const SmtpError& error) { return out << error.description(); }

AppError smtp_error(const settings::AccountConfig& account, const SmtpError& error)
{
    std::string text = "outgoing server " + account.smtp_host + ": " + error.description();
    for (const auto& cause : error.causes) {
        if (!cause.io)
            continue;
        if (cause.timed_out)
            return AppError::network(std::move(text));
        // Only the first I/O cause is asked about a time limit; later ones have no say.
        break;
    }
    // A refused or lost connection that hit no time limit has kind Network or Connection, so it
    // falls through to Other despite its kind's name.
    if (error.kind == SmtpError::Kind::Transient || error.kind == SmtpError::Kind::Tls)
        return AppError::network(std::move(text));
    return AppError::other(std::move(text));
}

} // namespace qm::smtp
