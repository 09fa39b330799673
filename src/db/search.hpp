#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "db/queries.hpp"

namespace qm::db {

// Results of one search at most.
inline constexpr std::uint32_t kSearchLimit = 200;

// The words of an already lower-cased query, split at Unicode White_Space; no empty words.
std::vector<std::string> search_words(std::string_view lowered_query);
// A word as a LIKE pattern: "%word%", with "\" escaping "\", "%" and "_".
std::string like_pattern(std::string_view word);
// The LIKE patterns of the query's words.
std::vector<std::string> search_terms(std::string_view lowered_query);

// Messages of every account and folder in which each word occurs literally in the header or the
// body search text, newest date first, at most kSearchLimit. No words: empty, without touching the
// database. The trigrams of words of three characters or more narrow the rows through the index,
// and every word is then checked as the LIKE scan checks it, so the rows are those of the scan.
Result<std::vector<MessageSummary>> search_messages(Connection& connection, const std::vector<std::string>& words);
async::Awaitable<Result<std::vector<MessageSummary>>> search_messages(Pool pool, std::vector<std::string> words);
// The same with the LIKE scan for every word: what the index must agree with.
Result<std::vector<MessageSummary>> search_messages_by_scan(Connection& connection, const std::vector<std::string>& words);

// The cached copy of a Message-ID (already in normal form): copies in Trash or Junk last, then the
// newest date.
Result<std::optional<MessageSummary>> find_message(Connection& connection, const std::string& message_id);
async::Awaitable<Result<std::optional<MessageSummary>>> find_message(Pool pool, std::string message_id);

} // namespace qm::db
