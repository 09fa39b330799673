#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imap/client_error.hpp"

namespace qm::imap {

// Pieces of a command line. Every command goes through `encode_command`, the one place that
// quotes, refuses CR/LF and redacts credentials.
struct Atom { // written as it is: keywords, sequence sets, parenthesised item lists
    std::string text;
};
struct Quoted { // an IMAP quoted string
    std::string text;
};
struct Literal { // a synchronising literal {N}, for bytes a quoted string cannot carry
    std::string bytes;
};
struct Secret { // a quoted string that never appears in a trace
    std::string text;
};
using Arg = std::variant<Atom, Quoted, Literal, Secret>;

struct Command {
    std::vector<Arg> args;
};

struct EncodedCommand {
    // The bytes to send. Every chunk but the last ends with a literal's "{N}\r\n"; the next chunk
    // goes out only after the server's continuation request. The last chunk ends with CRLF.
    std::vector<std::string> chunks;
    // The line for a protocol trace, credentials replaced by "<redacted>", without CRLF.
    std::string trace;
};

// The quoted-string form: backslashes doubled, then double quotes escaped, in double quotes.
// CR or LF is refused.
ClientResult<std::string> quote(std::string_view text);

ClientResult<EncodedCommand> encode_command(std::string_view tag, const Command& command);

} // namespace qm::imap
