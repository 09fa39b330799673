#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imap/client_error.hpp"

namespace qm::imap {

enum class Status { Ok, No, Bad, Preauth, Bye };

// A response code in square brackets (RFC 3501 §7.1): its atom, upper-cased, and the raw text
// after it up to the closing bracket (empty when none).
struct ResponseCode {
    std::string name;
    std::string args;
    bool operator==(const ResponseCode&) const = default;
};

struct StatusResponse {
    std::optional<std::string> tag; // none for an untagged response
    Status status;
    std::optional<ResponseCode> code;
    std::string text;
    bool operator==(const StatusResponse&) const = default;
};

struct Continuation {
    std::string text;
    bool operator==(const Continuation&) const = default;
};

struct CapabilityData {
    std::vector<std::string> capabilities;
    bool operator==(const CapabilityData&) const = default;
};

struct ExistsData {
    std::uint32_t count;
    bool operator==(const ExistsData&) const = default;
};

struct ExpungeData {
    std::uint32_t sequence;
    bool operator==(const ExpungeData&) const = default;
};

struct ListData {
    std::vector<std::string> attributes; // as the server wrote them
    std::optional<std::string> delimiter; // none for NIL
    std::string name; // the raw bytes of the mailbox name
    bool has_attribute(std::string_view attribute) const; // ignoring ASCII letter case
    bool operator==(const ListData&) const = default;
};

// One namespace of a NAMESPACE response (RFC 2342): its prefix and hierarchy delimiter (none for
// NIL). Extension data after them is not kept.
struct NamespaceDescription {
    std::string prefix;
    std::optional<std::string> delimiter;
    bool operator==(const NamespaceDescription&) const = default;
};

// The personal, other users' and shared namespaces, each empty for NIL. An answer that cannot be
// read names no namespaces and keeps the parse error in `unreadable`.
struct NamespaceData {
    std::vector<NamespaceDescription> personal;
    std::vector<NamespaceDescription> other;
    std::vector<NamespaceDescription> shared;
    std::optional<std::string> unreadable;
    bool operator==(const NamespaceData&) const = default;
};

// One address of an ENVELOPE (RFC 3501 §7.4.2). A group is written as an address with no host
// whose mailbox is the group name, then its members, then an address with neither.
struct Address {
    std::optional<std::string> name;
    std::optional<std::string> adl;
    std::optional<std::string> mailbox;
    std::optional<std::string> host;
    bool operator==(const Address&) const = default;
};

struct Envelope {
    std::optional<std::string> date;
    std::optional<std::string> subject;
    std::vector<Address> from;
    std::vector<Address> sender;
    std::vector<Address> reply_to;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::vector<Address> bcc;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> message_id;
    bool operator==(const Envelope&) const = default;
};

// The items of one FETCH response that the program reads; every other item is skipped.
struct FetchData {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<std::uint32_t> size; // RFC822.SIZE
    std::optional<std::string> header; // first BODY[HEADER] with data, or RFC822.HEADER
    std::optional<std::string> body; // first BODY[] with data, or RFC822
    std::optional<Envelope> envelope;
    bool has_flag(std::string_view flag) const; // ignoring ASCII letter case
    bool operator==(const FetchData&) const = default;
};

// Untagged data the program does not use (FLAGS, RECENT, SEARCH, STATUS, ...).
struct OtherData {
    std::string keyword;
    bool operator==(const OtherData&) const = default;
};

using Response = std::variant<StatusResponse, Continuation, CapabilityData, ExistsData, ExpungeData,
    ListData, NamespaceData, FetchData, OtherData>;

// Parses one complete response as the framer delivered it (literals inline, last CRLF removed).
ClientResult<Response> parse_response(std::string_view bytes);

bool equals_ignore_case(std::string_view a, std::string_view b);

std::ostream& operator<<(std::ostream& out, Status status);
std::ostream& operator<<(std::ostream& out, const Response& response);

} // namespace qm::imap
