#pragma once

#include <string>
#include <vector>

namespace qm::smtp {

// MAIL FROM and one RCPT TO per recipient, in the order given, duplicates kept.
struct Envelope {
    std::string from;
    std::vector<std::string> to;

    bool operator==(const Envelope&) const = default;
};

// A composed message: its bytes as written (CRLF line ends, 7-bit, no line over 998 octets; the
// client does the dot-stuffing) and the envelope it goes out with.
struct OutgoingMessage {
    std::string bytes;
    Envelope envelope;
};

} // namespace qm::smtp
