#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/queries.hpp"
#include "imap/response.hpp"

struct _GMimeParserOptions;

namespace qm::imap {

using MessageSummary = db::MessageSummary;

struct FetchedHeader {
    MessageSummary summary;
    std::uint32_t size = 0;
    bool operator==(const FetchedHeader&) const = default;
};

// The MIME parser configuration, made once per batch of header replies. Non-copyable.
class HeaderParser {
public:
    HeaderParser();
    ~HeaderParser();
    HeaderParser(const HeaderParser&) = delete;
    HeaderParser& operator=(const HeaderParser&) = delete;

    _GMimeParserOptions* options() const { return m_options; }

private:
    _GMimeParserOptions* m_options;
};

// Turns one header FETCH reply into a summary; none for a reply without a UID. Header fields the
// parser cannot read are left absent; nothing fails. For every header the last occurrence counts.
std::optional<FetchedHeader> summary_from_fetch(const HeaderParser& parser, const FetchData& reply, std::string_view folder);

} // namespace qm::imap
