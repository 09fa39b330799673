#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "net/error.hpp"

namespace qm::imap {

// A failure of the IMAP client itself, before it is turned into an AppError by `imap_error`.
struct ClientError {
    enum class Kind {
        Io, // the transport failed; text is its own description
        ConnectionLost, // the stream ended while a response was awaited
        Bad, // a BAD completion; text is "code: ..., info: ..."
        No, // a NO completion; likewise
        Parse, // the server sent something we cannot read
        Validate, // text refused before sending (CR or LF)
        Append, // a message was not appended
    };

    Kind kind;
    std::string text;
    // The response code of a NO or BAD completion (its first atom, upper-cased), for the login's
    // distinction between a temporary refusal and a rejected credential.
    std::optional<std::string> code = std::nullopt;

    static ClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static ClientError lost() { return {Kind::ConnectionLost, "connection lost"}; }
    static ClientError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
    static ClientError validate(std::string text) { return {Kind::Validate, std::move(text)}; }
    // A failure of the transport under the client, with its kind and text.
    static ClientError transport(net::TransportError error)
    {
        return {error.kind == net::TransportError::Kind::ConnectionLost ? Kind::ConnectionLost : Kind::Io, std::move(error.text)};
    }

    bool operator==(const ClientError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ClientError& error);

template <class T = void>
using ClientResult = std::expected<T, ClientError>;

// The single mapping of client failures to the application error: transport failures and a lost
// connection are Network, a refusal by the server and everything else Other.
AppError imap_error(ClientError error);

// "code: {}, info: {}" with both slots written as optional values: none, or some("...").
std::string completion_text(const std::optional<std::string>& code, const std::optional<std::string>& info);

} // namespace qm::imap
