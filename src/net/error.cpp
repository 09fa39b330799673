/*
 * Prints an error as its kind with the text in parentheses, e.g. "ConnectionLost(connection
 * lost)".
 */
#include "net/error.hpp"

#include <ostream>

namespace qm::net {

std::ostream& operator<<(std::ostream& out, const TransportError& error)
{
    return out << (error.kind == TransportError::Kind::Io ? "Io" : "ConnectionLost") << "(" << error.text << ")";
}

} // namespace qm::net
