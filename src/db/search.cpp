#include "db/search.hpp"

#include <algorithm>
#include <cstdint>

#include "db/index_fill.hpp"
#include "db/search_pieces.hpp"

namespace qm::db {
namespace {

// Decodes the scalar value at text[i] and advances i. Ill-formed bytes count as one character
// that is not white space (the query was repaired by lower-casing anyway).
char32_t next_char(std::string_view text, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size())
        length = 1;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (byte(i + k) & 0x3F);
    i += length;
    return c;
}

// Whether text is well-formed UTF-8: only then does it split into characters as LIKE and the
// tokenizer split it.
bool well_formed(std::string_view text)
{
    constexpr char32_t k_least[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        char32_t c = next_char(text, i);
        if (c < k_least[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
    }
    return true;
}

// The byte offsets where the characters of text begin, and its end.
std::vector<std::size_t> char_bounds(std::string_view text)
{
    std::vector<std::size_t> bounds;
    for (std::size_t i = 0; i < text.size();) {
        bounds.push_back(i);
        next_char(text, i);
    }
    bounds.push_back(text.size());
    return bounds;
}

// An FTS5 string: double quotes around it, inner ones doubled, so nothing in it is query syntax.
std::string fts_phrase(std::string_view word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

constexpr std::string_view k_like_group = "(search_head LIKE ? ESCAPE '\\' OR search_body LIKE ? ESCAPE '\\')";
constexpr std::string_view k_order = " ORDER BY date DESC, rowid DESC LIMIT ?";
constexpr std::string_view k_in_index = "rowid IN (SELECT rowid FROM message_search WHERE message_search MATCH ?)";
// While the index is being filled, the rows it does not hold yet are candidates too.
constexpr std::string_view k_in_index_or_unfilled =
    "(rowid IN (SELECT rowid FROM message_search WHERE message_search MATCH ?) OR (rowid > ? AND rowid <= ?))";

// The index queries of the words. A word takes part when it has no NUL (which would end the text
// early on either side) and splits into characters as LIKE and the tokenizer split them; the
// LIKE groups then keep the rows that hold the words, since the pieces of a long word may lie
// apart. A word shorter than a piece is a prefix query, which reads every piece that begins with
// it: cheap for a word that few rows hold, costly for one that most hold.
struct PieceMatch {
    std::string all; // every word that takes part; empty when none does
    std::string long_words; // only the words of a piece or longer
};

PieceMatch piece_match(const std::vector<std::string>& words)
{
    std::vector<std::string> all;
    std::vector<std::string> long_words;
    for (const auto& word : words) {
        if (word.find('\0') != std::string::npos || !well_formed(word))
            continue;
        // A word given with white space in it (search_words splits there) is looked up by the
        // parts between; the tokenizer folds ASCII letters of the query as of the texts, since LIKE
        // ignores their case.
        for (const auto& part : search_words(word)) {
            auto bounds = char_bounds(part);
            const std::size_t chars = bounds.size() - 1;
            if (chars < kSearchPieceChars) {
                all.push_back(fts_phrase(part) + " *");
                continue;
            }
            for (std::size_t k = 0; k + kSearchPieceChars <= chars; ++k) {
                auto piece = fts_phrase(part.substr(bounds[k], bounds[k + kSearchPieceChars] - bounds[k]));
                all.push_back(piece);
                long_words.push_back(std::move(piece));
            }
        }
    }
    auto joined = [](std::vector<std::string>& terms) {
        std::ranges::sort(terms);
        terms.erase(std::ranges::unique(terms).begin(), terms.end());
        std::string match;
        for (const auto& term : terms) {
            if (!match.empty())
                match += " AND ";
            match += term;
        }
        return match;
    };
    return {joined(all), joined(long_words)};
}

// How the rows are read before the LIKE groups check them.
enum class Access {
    Scan, // every row, then sorted
    Candidates, // the rows the index gives, then sorted
    DateOrder, // the date index newest first, rows the index gives (every row without index query)
    Recent, // the date index newest first, down to a given date
};

struct Bounds {
    std::string match; // may be empty: no index
    std::optional<std::int64_t> oldest; // Recent: the oldest date read
    // The rows the index does not hold yet, read before the statement: the fill only shrinks
    // them, and the rows it indexes meanwhile are then found both ways.
    std::optional<FillRange> unfilled;
};

// The statement: only fixed pieces and placeholders, nothing of the query in its text. The table
// access is forced, so the planner cannot trade the date index against the sort the other way.
Result<std::vector<MessageSummary>> run_search(
    Connection& connection, const std::vector<std::string>& words, Access access, const Bounds& bounds)
{
    bool use_match = !bounds.match.empty() && (access == Access::Candidates || access == Access::DateOrder);
    std::string sql(k_message_summary_select);
    sql += access == Access::DateOrder || access == Access::Recent ? " INDEXED BY message_date WHERE " : " NOT INDEXED WHERE ";
    if (use_match) {
        sql += bounds.unfilled ? k_in_index_or_unfilled : k_in_index;
        sql += " AND ";
    }
    if (access == Access::Recent)
        sql += "date >= ? AND ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            sql += " AND ";
        sql += k_like_group;
    }
    sql += k_order;
    QM_TRY(auto statement, connection.prepare(sql));
    int index = 0;
    if (use_match) {
        QM_TRY_VOID(statement.bind(++index, bounds.match));
        if (bounds.unfilled) {
            QM_TRY_VOID(statement.bind(++index, bounds.unfilled->done_rowid));
            QM_TRY_VOID(statement.bind(++index, bounds.unfilled->end_rowid));
        }
    }
    if (access == Access::Recent)
        QM_TRY_VOID(statement.bind(++index, bounds.oldest.value_or(0)));
    for (const auto& word : words) {
        auto pattern = like_pattern(word);
        QM_TRY_VOID(statement.bind(++index, pattern));
        QM_TRY_VOID(statement.bind(++index, pattern));
    }
    QM_TRY_VOID(statement.bind(++index, kSearchLimit));
    return statement.query<MessageSummary>(message_summary_row);
}

template <class T, class... Args>
Result<std::optional<T>> scalar(Connection& connection, std::string_view sql, const Args&... args)
{
    QM_TRY(auto statement, connection.prepare(sql));
    QM_TRY(auto value, statement.query_one<std::optional<T>>([](const Row& row) { return row.get<std::optional<T>>(0); }, args...));
    return value ? *value : std::optional<T> {};
}

// The rows of the words among the `count` newest rows and those of the same date as the last of
// them, or nothing when there are not that many dated rows. All rows dated at or after that date
// come first in the order, and the other rows have older dates or none: when these rows give the
// limit, they are the first rows of the whole order.
Result<std::optional<std::vector<MessageSummary>>> search_recent(
    Connection& connection, const std::vector<std::string>& words, Bounds bounds, std::int64_t count)
{
    QM_TRY(bounds.oldest, scalar<std::int64_t>(connection,
                              "SELECT date FROM message INDEXED BY message_date ORDER BY date DESC, rowid DESC "
                              "LIMIT 1 OFFSET ?",
                              count - 1));
    if (!bounds.oldest)
        return std::optional<std::vector<MessageSummary>> {};
    QM_TRY(auto rows, run_search(connection, words, Access::Recent, bounds));
    return std::optional<std::vector<MessageSummary>> {std::move(rows)};
}

// Whether at most kSearchFewCandidates rows hold the match. The count stops early, so it costs
// little however many rows hold pieces that no word shorter than a piece contributes to.
Result<bool> few_rows(Connection& connection, const std::string& match)
{
    QM_TRY(auto held, scalar<std::int64_t>(connection,
                          "SELECT count(*) FROM (SELECT rowid FROM message_search WHERE message_search MATCH ? LIMIT ?)",
                          match, kSearchFewCandidates + 1));
    return held.value_or(0) <= kSearchFewCandidates;
}

// The plan. Only the pieces of the long words are counted: the prefix query of a short word
// reads every piece that begins with it, which only pays once the newest rows show the word rare.
Result<SearchPlan> choose_plan(Connection& connection, const PieceMatch& match)
{
    if (match.long_words.empty())
        return SearchPlan::RecentFirst;
    QM_TRY(auto few, few_rows(connection, match.long_words));
    return few ? SearchPlan::Candidates : SearchPlan::RecentFirst;
}

Result<std::vector<MessageSummary>> search_with(
    Connection& connection, const std::vector<std::string>& words, std::optional<SearchPlan> forced)
{
    if (words.empty())
        return std::vector<MessageSummary> {};
    // The statements run outside a transaction: a write between them can only make the chosen
    // plan slower, since the rows answered always come from one statement.
    const PieceMatch match = piece_match(words);
    SearchPlan plan;
    if (forced) {
        plan = *forced;
    } else {
        QM_TRY(plan, choose_plan(connection, match));
    }
    Bounds bounds {match.all, std::nullopt, std::nullopt};
    if (!match.all.empty()) {
        QM_TRY(bounds.unfilled, search_index_fill(connection));
    }
    switch (plan) {
    case SearchPlan::Candidates:
        // The long words narrow when there are any (chosen, the plan found them in few rows), else
        // the prefix queries of the short words; without index query, the scan.
        if (!match.long_words.empty())
            bounds.match = match.long_words;
        return run_search(connection, words, bounds.match.empty() ? Access::Scan : Access::Candidates, bounds);
    case SearchPlan::DateOrder:
        return run_search(connection, words, Access::DateOrder, bounds);
    case SearchPlan::RecentFirst:
        break;
    }
    // A few of the newest rows first: when they hold the words rarely, the newest rows are unlikely
    // to give the limit, and reading more of them would be wasted.
    QM_TRY(auto probe, search_recent(connection, words, bounds, kSearchProbeRows));
    if (probe && probe->size() == kSearchLimit)
        return std::move(*probe);
    if (probe && static_cast<std::int64_t>(probe->size()) * 2 >= kSearchProbeRows) {
        QM_TRY(auto rows, search_recent(connection, words, bounds, kSearchRecentRows));
        if (rows && rows->size() == kSearchLimit)
            return std::move(*rows);
    }
    // No word the index can look up (none well-formed, or only white space): every row.
    if (bounds.match.empty())
        return run_search(connection, words, Access::Scan, bounds);
    // A match of the long words alone was counted when the plan was chosen: many rows hold it.
    bool few = false;
    if (bounds.match != match.long_words) {
        QM_TRY(few, few_rows(connection, bounds.match));
    }
    return run_search(connection, words, few ? Access::Candidates : Access::DateOrder, bounds);
}

} // namespace

std::string like_pattern(std::string_view word)
{
    std::string out = "%";
    for (char c : word) {
        if (c == '\\' || c == '%' || c == '_')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

std::vector<std::string> search_terms(std::string_view lowered_query)
{
    std::vector<std::string> terms;
    for (const auto& word : search_words(lowered_query))
        terms.push_back(like_pattern(word));
    return terms;
}

std::vector<std::string> search_words(std::string_view lowered_query)
{
    std::vector<std::string> terms;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < lowered_query.size()) {
        std::size_t at = i;
        if (is_search_white_space(next_char(lowered_query, i))) {
            if (at > start)
                terms.emplace_back(lowered_query.substr(start, at - start));
            start = i;
        }
    }
    if (lowered_query.size() > start)
        terms.emplace_back(lowered_query.substr(start));
    return terms;
}

Result<std::vector<MessageSummary>> search_messages(Connection& connection, const std::vector<std::string>& words)
{
    return search_with(connection, words, std::nullopt);
}

Result<std::vector<MessageSummary>> search_messages(
    Connection& connection, const std::vector<std::string>& words, SearchPlan plan)
{
    return search_with(connection, words, plan);
}

Result<SearchPlan> choose_search_plan(Connection& connection, const std::vector<std::string>& words)
{
    return choose_plan(connection, piece_match(words));
}

Result<std::vector<MessageSummary>> search_messages_by_scan(Connection& connection, const std::vector<std::string>& words)
{
    if (words.empty())
        return std::vector<MessageSummary> {};
    return run_search(connection, words, Access::Scan, Bounds {});
}

Result<std::optional<MessageSummary>> find_message(Connection& connection, const std::string& message_id)
{
    std::string sql(k_message_summary_select);
    sql += " LEFT JOIN folder ON folder.account = message.account AND folder.name = message.mailbox "
           "WHERE message_id = ? ORDER BY COALESCE(folder.role IN ('trash', 'junk'), 0), date DESC LIMIT 1";
    QM_TRY(auto statement, connection.prepare(sql));
    return statement.query_one<MessageSummary>(message_summary_row, message_id);
}

async::Awaitable<Result<std::vector<MessageSummary>>> search_messages(Pool pool, std::vector<std::string> words)
{
    if (words.empty())
        co_return std::vector<MessageSummary> {};
    auto job = [&](Connection& c) { return search_messages(c, words); };
    co_return co_await pool.run(std::move(job));
}

async::Awaitable<Result<std::optional<MessageSummary>>> find_message(Pool pool, std::string message_id)
{
    auto job = [&](Connection& c) { return find_message(c, message_id); };
    co_return co_await pool.run(std::move(job));
}

} // namespace qm::db
