#pragma once

#include <string>
#include <string_view>

#include "smtp/error.hpp"

namespace qm::smtp {

// One command line as it goes on the wire, and the form a trace may show of it.
struct Command {
    std::string wire; // with CRLF
    std::string trace; // without CRLF; login data replaced by "<redacted>"
};

// What a command's argument holds, for the trace.
enum class Argument { Plain, Secret };

// "VERB" or "VERB argument". CR or LF anywhere is refused before a byte is written (internal
// client error), so no text of a message or an account can start a command of its own.
SmtpResult<Command> encode_command(std::string_view verb, std::string_view argument = {}, Argument kind = Argument::Plain);
// A bare line answering a login challenge; always traced as "<redacted>".
SmtpResult<Command> encode_secret_line(std::string_view line);

// The message bytes as DATA sends them (RFC 5321 §4.5.2): a "." that starts a line is doubled,
// the text ends with CRLF, then the final ".\r\n". A line start is the beginning and what follows
// any LF.
std::string dot_stuff(std::string_view message);

} // namespace qm::smtp
