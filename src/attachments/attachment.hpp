#pragma once

#include <string>

namespace qm::attachments {

// One attachment of a message, or one local file attached to an outgoing message.
struct Attachment {
    std::string name;
    std::string mime;
    std::string data; // the decoded bytes
};

} // namespace qm::attachments
