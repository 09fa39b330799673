#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "imap/client_error.hpp"

namespace qm::imap {

// A literal announced above this size is refused instead of being buffered.
inline constexpr std::size_t kMaxLiteralSize = 256u * 1024 * 1024;

// Assembles complete responses from the bytes read: a response is a line, and when that line ends
// with a literal announcement {N}, exactly N bytes and the line that follows, and so on. The end is
// found by counting, never by searching the literal data.
class Framer {
public:
    explicit Framer(std::size_t max_literal = kMaxLiteralSize)
        : m_max_literal(max_literal)
    {
    }

    void feed(std::string_view bytes);

    // The next complete response, with its line ends (CRLF of the last line removed), or none
    // when more bytes are needed. An oversized or malformed literal announcement is a parse error.
    ClientResult<std::optional<std::string>> next();
    // The same without a copy: the view stays valid until the next call of feed, next or next_view.
    ClientResult<std::optional<std::string_view>> next_view();

    // Bytes held that do not make a complete response yet.
    std::size_t pending() const { return m_buffer.size() - m_start; }

private:
    std::string m_buffer;
    std::size_t m_start = 0; // where the bytes not yet delivered begin
    std::size_t m_scan = 0; // where the search for the next line end resumes
    std::size_t m_line_start = 0; // where the line being searched begins: m_start, or just after a literal
    bool m_drop = false; // every byte is delivered: the buffer empties at the next call
    std::size_t m_max_literal;
};

} // namespace qm::imap
