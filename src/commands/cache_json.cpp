/*
 * Turns rows of the mail cache into the JSON objects the page receives. The converters take their
 * rows by value and move the strings out, so a caller that is done with a row should move it in to
 * avoid copies. Optional fields go through two small helpers that map absence to null.
 */
#include "commands/cache_json.hpp"

namespace qm::commands {
namespace {

// Tests presence, not content: an empty string stays "" and only a missing one becomes null.
Json optional_text(std::optional<std::string> text)
{
    return text ? Json(std::move(*text)) : Json(nullptr);
}

} // namespace

Json serialize_date(std::optional<std::int64_t> seconds)
{
    // Presence decides here too, so 0 seconds is written as 0 and not as null.
    return seconds ? Json(*seconds) : Json(nullptr);
}

Json summary_to_json(db::MessageSummary summary)
{
    Json out = Json::object();
    out["account"] = std::move(summary.account);
    out["folder"] = std::move(summary.folder);
    out["uid"] = summary.uid;
    out["fromName"] = optional_text(std::move(summary.from_name));
    out["fromAddress"] = optional_text(std::move(summary.from_address));
    out["toDisplay"] = optional_text(std::move(summary.to_display));
    out["subject"] = optional_text(std::move(summary.subject));
    out["date"] = serialize_date(summary.date);
    out["unread"] = summary.unread;
    out["messageId"] = optional_text(std::move(summary.message_id));
    return out;
}

Json summaries_to_json(std::vector<db::MessageSummary> summaries)
{
    Json out = Json::array();
    // The loop variable is a non-const reference because each element is moved from; the list's
    // strings must not be read afterwards.
    for (auto& summary : summaries)
        out.push_back(summary_to_json(std::move(summary)));
    return out;
}

Json folder_row_to_json(db::FolderRow row)
{
    Json out = Json::object();
    out["account"] = std::move(row.account);
    out["name"] = std::move(row.name);
    out["display"] = std::move(row.display);
    out["role"] = optional_text(std::move(row.role));
    out["depth"] = row.depth;
    out["unread"] = row.unread;
    return out;
}

} // namespace qm::commands
