#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap/response.hpp"

struct _GMimeParserOptions;

namespace qm::imap {

// One message as the lists show it. The account is filled in by whoever stores it.
struct MessageSummary {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    std::optional<std::string> from_name;
    std::optional<std::string> from_address;
    std::optional<std::string> to_display;
    std::optional<std::string> subject;
    std::optional<std::int64_t> date; // seconds since the Unix epoch, UTC
    bool unread = true;
    std::optional<std::string> message_id; // normal form
    bool operator==(const MessageSummary&) const = default;
};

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
