#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/error.hpp"

namespace qm::smtp {

// One complete reply (RFC 5321 §4.2): its code and the text of each line after the code.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;

    int kind() const { return code / 100; } // 2 to 5
    // The lines joined by a space: what an error shows of the reply.
    std::string text() const;

    bool operator==(const Reply&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reply& reply);

// One reply line without its line end: "250-text", "250 text" or "250".
struct ReplyLine {
    int code = 0;
    bool last = true;
    std::string text;

    bool operator==(const ReplyLine&) const = default;
};

// Response error for anything but three digits (2xx to 5xx) followed by nothing, " " or "-".
SmtpResult<ReplyLine> parse_reply_line(std::string_view line);

// Assembles replies from the bytes received; it never touches the connection. A line longer than
// kMaxLine or a reply longer than kMaxReply is a response error, so a server cannot make the
// client buffer without bound.
class ReplyFramer {
public:
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::size_t kMaxReply = 64 * 1024;

    void feed(std::string_view bytes) { m_buffer.append(bytes); }
    // The next complete reply, or none while more bytes are needed.
    SmtpResult<std::optional<Reply>> next();
    // Whether bytes beyond the replies taken so far have arrived.
    bool holds_bytes() const { return m_pos < m_buffer.size(); }

private:
    std::string m_buffer;
    std::size_t m_pos = 0; // start of the reply being assembled
};

} // namespace qm::smtp
