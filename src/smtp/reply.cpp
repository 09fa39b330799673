/*
 * Turns the received byte stream into whole replies. Bytes are fed into one buffer, and `next`
 * cuts it at each LF, has every line parsed, and hands out a reply once its last line is there.
 * Until then nothing is consumed, so the caller feeds more bytes and asks again. Malformed or
 * oversized input ends in a Response error.
 */
#include "smtp/reply.hpp"

#include <ostream>

namespace qm::smtp {

// Empty lines add no extra space: "a", "", "b" gives "a b".
std::string Reply::text() const
{
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty() && !line.empty())
            out += ' ';
        out += line;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Reply& reply) { return out << reply.code << " " << reply.text(); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Quotes at most 80 bytes of server text for an error, with control bytes as hex, so that CR
// becomes \x0d and cannot break up a log line. Bytes from 0x80 up pass unchanged.
std::string shown(std::string_view text)
{
    constexpr std::size_t kShown = 80;
    std::string out;
    for (char c : text.substr(0, kShown)) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and would
        // count as a control byte.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    if (text.size() > kShown)
        out += "...";
    return "\"" + out + "\"";
}

} // namespace

SmtpResult<ReplyLine> parse_reply_line(std::string_view line)
{
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[0] < '2' || line[0] > '5'
        || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return std::unexpected(SmtpError::of(SmtpError::Kind::Response, "not a reply line: " + shown(line)));
    ReplyLine out;
    out.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // A bare "250" ends a reply just as "250 text" does; only "-" announces another line.
    out.last = line.size() == 3 || line[3] == ' ';
    if (line.size() > 4)
        out.text = std::string(line.substr(4));
    return out;
}

// Parsing restarts at m_pos on each call, so the lines of an unfinished reply are parsed again
// when more bytes arrive. An error leaves m_pos where it was, so the framer does not skip past the
// bad line.
SmtpResult<std::optional<Reply>> ReplyFramer::next()
{
    Reply reply;
    std::size_t at = m_pos;
    for (;;) {
        const auto end = m_buffer.find('\n', at);
        if (end == std::string::npos) {
            // The 2 extra bytes leave room for a line end still arriving: a full 4096-byte line
            // with its CR must not be refused before its LF. Once the LF is there, the line is
            // measured exactly.
            if (m_buffer.size() - at > kMaxLine + 2)
                return std::unexpected(SmtpError::of(SmtpError::Kind::Response,
                    "reply line longer than " + std::to_string(kMaxLine) + " bytes"));
            if (m_buffer.size() - m_pos > kMaxReply)
                return std::unexpected(SmtpError::of(SmtpError::Kind::Response,
                    "reply longer than " + std::to_string(kMaxReply) + " bytes"));
            // Keep the buffer to the reply still open.
            if (m_pos > 0 && m_pos > m_buffer.size() / 2) {
                // Erasing only when more than half is used up keeps the move smaller than the
                // gain: with 100 bytes and m_pos 60, 40 bytes move and 60 are freed.
                m_buffer.erase(0, m_pos);
                m_pos = 0;
            }
            return std::optional<Reply> {};
        }
        std::string_view line(m_buffer.data() + at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxLine)
            return std::unexpected(SmtpError::of(SmtpError::Kind::Response,
                "reply line longer than " + std::to_string(kMaxLine) + " bytes"));
        // The size counts from the reply's start and includes codes and line ends, so many short
        // lines reach the limit too.
        if (end + 1 - m_pos > kMaxReply)
            return std::unexpected(SmtpError::of(SmtpError::Kind::Response,
                "reply longer than " + std::to_string(kMaxReply) + " bytes"));
        auto parsed = parse_reply_line(line);
        if (!parsed)
            return std::unexpected(std::move(parsed).error());
        if (!reply.lines.empty() && parsed->code != reply.code)
            return std::unexpected(SmtpError::of(SmtpError::Kind::Response,
                "reply code changed from " + std::to_string(reply.code) + " to " + std::to_string(parsed->code)
                    + " inside one reply"));
        reply.code = parsed->code;
        reply.lines.push_back(std::move(parsed->text));
        at = end + 1;
        if (parsed->last) {
            // Only a complete reply moves m_pos; bytes after it stay for the next call.
            m_pos = at;
            if (m_pos == m_buffer.size()) {
                m_buffer.clear();
                m_pos = 0;
            }
            return std::optional<Reply>(std::move(reply));
        }
    }
}

} // namespace qm::smtp
