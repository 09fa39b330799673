#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "settings/accounts.hpp"

namespace qm::smtp {

// One link of an error's chain of causes, outermost first.
struct SmtpCause {
    std::string text;
    bool io = false; // an I/O failure of the connection
    bool timed_out = false; // that I/O failure was a time limit passing

    bool operator==(const SmtpCause&) const = default;
};

// A failure of the SMTP client, before `smtp_error` turns it into an AppError.
struct SmtpError {
    enum class Kind {
        Transient, // a 4xx reply
        Permanent, // a 5xx reply
        Tls, // the TLS handshake failed
        Response, // a reply that cannot be read, or bytes where none may be
        Client, // refused on our side: no STARTTLS, no usable login, CR/LF in a command
        Connection, // the server ended the connection
        Network, // any other failure of the connection: refused, lookup, I/O, time limit
        Shutdown, // the transport was used after it was shut down
    };

    Kind kind;
    std::optional<int> code = std::nullopt; // the reply code of Transient and Permanent
    std::vector<SmtpCause> causes = {};

    static SmtpError reply(int code, std::string text);
    static SmtpError of(Kind kind, std::string cause);
    static SmtpError io(Kind kind, std::string cause, bool timed_out);

    // "transient error (421)", "tls error", ...: the kind's text alone.
    std::string kind_text() const;
    // The kind's text, then each cause after ": ".
    std::string description() const;

    bool operator==(const SmtpError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SmtpError& error);

template <class T = void>
using SmtpResult = std::expected<T, SmtpError>;

// Network when the first I/O cause is a time limit, or for a transient reply or a TLS failure;
// Other for everything else, a refused login included. Text "outgoing server {host}: {description}".
AppError smtp_error(const settings::AccountConfig& account, const SmtpError& error);

} // namespace qm::smtp
