#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment.hpp"
#include "compose/draft.hpp"
#include "compose/message_builder.hpp"
#include "core/error.hpp"
#include "settings/accounts.hpp"

namespace qm::compose {

// The outgoing message of a draft: checks the sender ("Your own address is invalid: {}"), the
// recipients ("Invalid address: {}", "Add at least one recipient.") and builds it with the
// attachments in order. The date is `now`; the Message-ID is new. All failures are Other.
Result<ComposedMessage> compose_message(const settings::AccountConfig& account, const Draft& draft,
    const std::vector<attachments::Attachment>& attachments,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "<{}>" around each Message-ID, in order.
std::vector<std::string> format_reference_ids(const std::vector<std::string>& ids);

// Other "Could not build message: {}".
AppError message_build_error(const BuildError& error);

// A new Message-ID without angle brackets: 36 random ASCII letters and digits, "@", and the host
// name, or "localhost" when the host name is no dot-atom. None when the system's random source
// fails.
std::optional<std::string> new_message_id();

// The right-hand side of new Message-IDs for a host name.
std::string message_id_host(std::string_view host_name);

} // namespace qm::compose
