#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "commands/handler.hpp"
#include "db/queries.hpp"

namespace qm::commands {

// A date member: null when absent, else the plain (possibly negative) integer of seconds.
Json serialize_date(std::optional<std::int64_t> seconds);

// {"account", "folder", "uid", "fromName", "fromAddress", "toDisplay", "subject", "date", "unread",
// "messageId"}, in this order; absent fields are null, present empty strings stay empty.
Json summary_to_json(db::MessageSummary summary);
// The array of the summaries in their order; consumes the list.
Json summaries_to_json(std::vector<db::MessageSummary> summaries);

// {"account", "name", "display", "role", "depth", "unread"}, in this order; no role is null.
Json folder_row_to_json(db::FolderRow row);

} // namespace qm::commands
