#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

namespace qm::net {

// A failure of the line transport while reading or writing. Each client makes its own error of it.
struct TransportError {
    enum class Kind {
        Io, // the stream failed; text is its own description
        ConnectionLost, // the stream ended while bytes were awaited
    };

    Kind kind;
    std::string text;

    static TransportError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static TransportError lost() { return {Kind::ConnectionLost, "connection lost"}; }

    bool operator==(const TransportError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TransportError& error);

template <class T = void>
using TransportResult = std::expected<T, TransportError>;

} // namespace qm::net
