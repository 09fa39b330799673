/*
 * Builds the exact bytes of commands, login answers and message text for the wire, and for the
 * first two the form a trace may show. Nothing is sent here: the caller gets the bytes, or a
 * Client error when a line break was found.
 */
#include "smtp/command.hpp"

namespace qm::smtp {
namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

} // namespace

SmtpResult<Command> encode_command(std::string_view verb, std::string_view argument, Argument kind)
{
    // The error quotes the verb only up to its first CR or LF and never the argument, which may be
    // a secret.
    if (has_line_break(verb) || has_line_break(argument))
        return std::unexpected(SmtpError::of(SmtpError::Kind::Client,
            "refused to send " + std::string(verb.substr(0, verb.find_first_of("\r\n"))) + ": CR or LF in the command"));
    Command out;
    out.trace = std::string(verb);
    if (!argument.empty()) {
        out.trace += ' ';
        out.trace += kind == Argument::Secret ? std::string_view("<redacted>") : argument;
    }
    out.wire = std::string(verb);
    if (!argument.empty()) {
        out.wire += ' ';
        out.wire += argument;
    }
    out.wire += "\r\n";
    return out;
}

SmtpResult<Command> encode_secret_line(std::string_view line)
{
    if (has_line_break(line))
        return std::unexpected(SmtpError::of(SmtpError::Kind::Client, "refused to send login data: CR or LF in it"));
    return Command {std::string(line) + "\r\n", "<redacted>"};
}

std::string dot_stuff(std::string_view message)
{
    std::string out;
    // The 5 covers the longest tail, a missing CRLF plus ".\r\n"; the 64th part is room for
    // doubled dots, and more of them only cost a reallocation.
    out.reserve(message.size() + message.size() / 64 + 5);
    std::size_t pos = 0;
    while (pos < message.size()) {
        if (message[pos] == '.')
            out += '.';
        const auto end = message.find('\n', pos);
        if (end == std::string_view::npos) {
            out.append(message.substr(pos));
            break;
        }
        out.append(message.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    // "a" becomes "a\r\n.\r\n". A text ending in a bare LF still gets a CRLF, and an empty one
    // becomes just ".\r\n".
    if (!message.empty() && !message.ends_with("\r\n"))
        out += "\r\n";
    out += ".\r\n";
    return out;
}

} // namespace qm::smtp
