#pragma once

#include <cstdint>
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
// database. The pieces of the words (see search_pieces.hpp) narrow the rows through the index, and
// every word is then checked as the LIKE scan checks it, so the rows are those of the scan. The
// plan depends on how many rows hold the pieces (see SearchPlan). While the index is still being
// filled (index_fill.hpp), every plan checks the rows it does not hold yet as well.
Result<std::vector<MessageSummary>> search_messages(Connection& connection, const std::vector<std::string>& words);
async::Awaitable<Result<std::vector<MessageSummary>>> search_messages(Pool pool, std::vector<std::string> words);
// The same with the LIKE scan for every word: what the index must agree with. Equal dates are
// ordered by rowid, newest row first, in every plan.
Result<std::vector<MessageSummary>> search_messages_by_scan(Connection& connection, const std::vector<std::string>& words);

// How a search finds its rows. Each plan gives exactly the rows and the order of the scan. A word
// of kSearchPieceChars characters or more is looked up as its own pieces (a long word), a shorter
// one as every piece that begins with it.
enum class SearchPlan {
    // Every row that holds the pieces is checked, then sorted: for few such rows. The long words'
    // pieces narrow when there are any, else the short words'. Without any (no word well-formed
    // UTF-8 without NUL), the scan.
    Candidates,
    // The date index newest first; rows that hold the pieces of the words are checked until the
    // limit is reached. Without any, every row is checked in that order.
    DateOrder,
    // The newest rows are checked first, without the index, which pays when most rows hold the
    // words: kSearchProbeRows of them, and when at least half of those hold the words,
    // kSearchRecentRows. When they give fewer than kSearchLimit matches: Candidates when few rows
    // hold the pieces of all words, else DateOrder; the scan for words without pieces.
    RecentFirst,
};
// Up to this many rows holding the long words' pieces, Candidates; more, or no long word, RecentFirst.
inline constexpr std::int64_t kSearchFewCandidates = 400;
// The newest rows RecentFirst checks.
inline constexpr std::int64_t kSearchProbeRows = 100;
inline constexpr std::int64_t kSearchRecentRows = 500;

// The plan search_messages takes for the words.
Result<SearchPlan> choose_search_plan(Connection& connection, const std::vector<std::string>& words);
// The search with a given plan.
Result<std::vector<MessageSummary>> search_messages(
    Connection& connection, const std::vector<std::string>& words, SearchPlan plan);

// The cached copy of a Message-ID (already in normal form): copies in Trash or Junk last, then the
// newest date.
Result<std::optional<MessageSummary>> find_message(Connection& connection, const std::string& message_id);
async::Awaitable<Result<std::optional<MessageSummary>>> find_message(Pool pool, std::string message_id);

} // namespace qm::db
