#include "imap/framer.hpp"

#include <charconv>

namespace qm::imap {

void Framer::feed(std::string_view bytes)
{
    if (m_drop) {
        m_buffer.clear();
        m_start = m_scan = m_line_start = 0;
        m_drop = false;
    }
    // Consumed bytes are dropped only once they make up half the buffer or more, so that each
    // byte is moved at most about once instead of once per response taken from a read.
    if (m_start > 0 && m_start >= m_buffer.size() - m_start) {
        m_buffer.erase(0, m_start);
        m_scan -= m_start;
        m_line_start -= m_start;
        m_start = 0;
    }
    m_buffer.append(bytes);
}

ClientResult<std::optional<std::string>> Framer::next()
{
    QM_TRY(auto view, next_view());
    if (!view)
        return std::nullopt;
    return std::string(*view);
}

ClientResult<std::optional<std::string_view>> Framer::next_view()
{
    if (m_drop) {
        // The response delivered last is given up only now, so that its view outlived the call.
        m_buffer.clear();
        m_start = m_scan = m_line_start = 0;
        m_drop = false;
    }
    for (;;) {
        auto lf = m_buffer.find('\n', m_scan);
        if (lf == std::string::npos) {
            m_scan = m_buffer.size();
            return std::nullopt;
        }
        std::size_t line_end = lf > m_start && m_buffer[lf - 1] == '\r' ? lf - 1 : lf;
        // A literal announcement: "{N}" or the non-synchronising "{N+}" at the end of the line.
        if (line_end > m_start && m_buffer[line_end - 1] == '}') {
            // Only on this line: literal data before it may itself end in "{N}".
            auto open = m_buffer.rfind('{', line_end - 1);
            if (open != std::string::npos && open >= m_line_start) {
                std::string_view digits(m_buffer.data() + open + 1, line_end - 1 - (open + 1));
                if (!digits.empty() && digits.back() == '+')
                    digits.remove_suffix(1);
                std::size_t size = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
                bool numeric = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
                if (ec == std::errc::result_out_of_range || (numeric && size > m_max_literal))
                    return std::unexpected(ClientError::parse("literal of " + std::string(digits)
                        + " bytes is larger than the limit of " + std::to_string(m_max_literal)));
                if (numeric) {
                    std::size_t data_end = lf + 1 + size;
                    if (m_buffer.size() < data_end) {
                        // Wait for the literal's bytes; resume the line search behind them.
                        return std::nullopt;
                    }
                    m_scan = data_end;
                    m_line_start = data_end;
                    continue;
                }
            }
        }
        std::string_view response(m_buffer.data() + m_start, line_end - m_start);
        m_start = lf + 1;
        m_scan = m_start;
        m_line_start = m_start;
        m_drop = m_start == m_buffer.size();
        return response;
    }
}

} // namespace qm::imap
