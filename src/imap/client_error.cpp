/*
 * Turns failures of the IMAP client into the application's errors and into readable text. The code
 * and info of a NO or BAD completion are spelled by completion_text, and imap_error puts a short
 * prefix before the text an error of those kinds carries. The functions share no state.
 */
#include "imap/client_error.hpp"

#include <ostream>

namespace qm::imap {
namespace {

std::string optional_text(const std::optional<std::string>& value)
{
    if (!value)
        return "none";
    std::string out = "some(\"";
    // Quotes and backslashes are escaped so that the closing quote stays unambiguous: a"b comes
    // out as some("a\"b").
    for (char c : *value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

} // namespace

std::string completion_text(const std::optional<std::string>& code, const std::optional<std::string>& info)
{
    return "code: " + optional_text(code) + ", info: " + optional_text(info);
}

AppError imap_error(ClientError error)
{
    // ConnectionLost and Append drop the error's own text for a fixed one.
    switch (error.kind) {
    case ClientError::Kind::Io:
        return AppError::network(std::move(error.text));
    case ClientError::Kind::ConnectionLost:
        return AppError::network("connection lost");
    case ClientError::Kind::Bad:
        return AppError::other("bad response: " + error.text);
    case ClientError::Kind::No:
        return AppError::other("no response: " + error.text);
    case ClientError::Kind::Parse:
        return AppError::other("parse: " + error.text);
    case ClientError::Kind::Validate:
        return AppError::other("validate: " + error.text);
    case ClientError::Kind::Append:
        return AppError::other("could not append mail to mailbox");
    }
    return AppError::other(std::move(error.text));
}

std::ostream& operator<<(std::ostream& out, const ClientError& error)
{
    // Indexed by the numeric value of Kind, so the order must follow the enum, and a new kind
    // needs its name at the same position.
    static constexpr const char* names[] = {"Io", "ConnectionLost", "Bad", "No", "Parse", "Validate", "Append"};
    return out << names[static_cast<int>(error.kind)] << "(" << error.text << ")";
}

} // namespace qm::imap
