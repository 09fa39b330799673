/*
 * Builds the bytes of a command and, in the same pass, the line that may be logged for it. Each
 * argument is appended both to the current chunk and to the trace, and the two differ only for
 * secrets and literals. A refused argument ends the encoding with an error, so no partly built
 * command is returned.
 */
#include "imap/command.hpp"

namespace qm::imap {
namespace {

// A bare CR or LF would end the command line early, and the server would read the rest as another
// command.
ClientResult<void> refuse_line_breaks(std::string_view text)
{
    for (char c : text) {
        if (c == '\r')
            return std::unexpected(ClientError::validate("carriage return (\\r) is not allowed in a command"));
        if (c == '\n')
            return std::unexpected(ClientError::validate("line feed (\\n) is not allowed in a command"));
    }
    return {};
}

} // namespace

ClientResult<std::string> quote(std::string_view text)
{
    QM_TRY_VOID(refuse_line_breaks(text));
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

ClientResult<EncodedCommand> encode_command(std::string_view tag, const Command& command)
{
    QM_TRY_VOID(refuse_line_breaks(tag));
    EncodedCommand encoded;
    std::string chunk(tag);
    encoded.trace = std::string(tag);
    for (const auto& arg : command.args) {
        chunk += ' ';
        encoded.trace += ' ';
        if (const auto* atom = std::get_if<Atom>(&arg)) {
            QM_TRY_VOID(refuse_line_breaks(atom->text));
            chunk += atom->text;
            encoded.trace += atom->text;
        } else if (const auto* quoted = std::get_if<Quoted>(&arg)) {
            QM_TRY(auto text, quote(quoted->text));
            chunk += text;
            encoded.trace += text;
        } else if (const auto* secret = std::get_if<Secret>(&arg)) {
            // Quoted like any other string for the wire, while the trace gets a fixed word that
            // does not even show the length.
            QM_TRY(auto text, quote(secret->text));
            chunk += text;
            encoded.trace += "<redacted>";
        } else {
            // Literal bytes skip the line break check because the announced size delimits them.
            // With the tag A1, an atom X and the literal hello, the chunks are "A1 X {5}\r\n" and
            // "hello\r\n", and the trace is "A1 X {5}<5 bytes>".
            const auto& literal = std::get<Literal>(arg);
            std::string marker = "{" + std::to_string(literal.bytes.size()) + "}";
            chunk += marker + "\r\n";
            encoded.chunks.push_back(std::move(chunk));
            chunk = literal.bytes;
            encoded.trace += marker + "<" + std::to_string(literal.bytes.size()) + " bytes>";
        }
    }
    chunk += "\r\n";
    encoded.chunks.push_back(std::move(chunk));
    return encoded;
}

} // namespace qm::imap
