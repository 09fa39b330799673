#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::compose {

// One sender or recipient.
struct Mailbox {
    std::optional<std::string> name; // never empty when present
    std::string address; // passes is_valid_address

    bool operator==(const Mailbox&) const = default;
};

// The address rule of outgoing mail, split at the last "@": the local part is an ASCII dot-atom or
// a quoted string without control characters; the domain is dot-separated letter-digit-hyphen
// labels or an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]"). Nothing else is accepted:
// no blanks outside quotes, no CR/LF, no non-ASCII text.
bool is_valid_address(std::string_view address);

// One recipient piece ("Name <a@x>", "\"Doe, J\" <a@x>", "a@x"), trimmed before it is read.
// A refused address gives Other "Invalid address: {the trimmed piece}".
Result<Mailbox> parse_mailbox(std::string_view piece);

// The mailboxes of one recipient field in the order written, split at "," or ";" outside double
// quotes and angle brackets; pieces that are empty after trimming are skipped. The first refused
// piece ends the field with its error.
Result<std::vector<Mailbox>> parse_recipients(std::string_view field);

} // namespace qm::compose
