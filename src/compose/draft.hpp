#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::compose {

// What the composer sends: the argument of send_message. Fields in the order of its positional
// (array) form.
struct Draft {
    std::string account; // the sending account's e-mail
    std::string to; // recipient fields, each one text ("a@x, B <b@y>; c@z")
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body; // plain text, sent as written
    std::optional<std::string> in_reply_to; // "inReplyTo": Message-ID in normal form
    std::vector<std::string> references; // Message-IDs in normal form, in the order to be written
    std::optional<std::uint32_t> reply_to_uid; // "replyToUid"
    std::optional<std::uint32_t> forward_uid; // "forwardUid"
    std::string source_folder = "INBOX"; // "sourceFolder"; null reads as INBOX
    std::vector<std::string> attachments; // local file paths
    bool operator==(const Draft&) const = default;
};

} // namespace qm::compose
