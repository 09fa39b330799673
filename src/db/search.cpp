#include "db/search.hpp"

#include <algorithm>
#include <cstdint>

namespace qm::db {
namespace {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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

// Whether text is well-formed UTF-8: only then does it split into characters as the tokenizer
// splits it.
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

Result<std::vector<MessageSummary>> run_search(
    Connection& connection, const std::vector<std::string>& words, bool use_index)
{
    if (words.empty())
        return std::vector<MessageSummary> {};
    // The index keeps no positions, so it cannot match a word as a phrase: it gives the rows that
    // hold every trigram of the words somewhere, and the LIKE groups keep those that hold the words.
    // A word takes part when it has a trigram and no NUL (which would end the text early on either
    // side), and splits into characters as the tokenizer splits them.
    std::vector<std::string> trigrams;
    if (use_index) {
        for (const auto& word : words) {
            if (word.find('\0') != std::string::npos || !well_formed(word))
                continue;
            auto bounds = char_bounds(word);
            for (std::size_t k = 0; k + 3 < bounds.size(); ++k)
                trigrams.push_back(word.substr(bounds[k], bounds[k + 3] - bounds[k]));
        }
        std::ranges::sort(trigrams);
        trigrams.erase(std::ranges::unique(trigrams).begin(), trigrams.end());
    }
    std::string match;
    for (const auto& trigram : trigrams) {
        if (!match.empty())
            match += " AND ";
        match += fts_phrase(trigram);
    }
    // Only fixed pieces and placeholders: nothing of the query reaches the statement's text.
    std::string sql = std::string(k_message_summary_select) + " WHERE ";
    if (!match.empty())
        sql += "rowid IN (SELECT rowid FROM message_search WHERE message_search MATCH ?) AND ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            sql += " AND ";
        sql += k_like_group;
    }
    sql += " ORDER BY date DESC LIMIT ?";
    QM_TRY(auto statement, connection.prepare(sql));
    int index = 0;
    if (!match.empty())
        QM_TRY_VOID(statement.bind(++index, match));
    for (const auto& word : words) {
        auto pattern = like_pattern(word);
        QM_TRY_VOID(statement.bind(++index, pattern));
        QM_TRY_VOID(statement.bind(++index, pattern));
    }
    QM_TRY_VOID(statement.bind(++index, kSearchLimit));
    return statement.query<MessageSummary>(message_summary_row);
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
        if (is_white_space(next_char(lowered_query, i))) {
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
    return run_search(connection, words, true);
}

Result<std::vector<MessageSummary>> search_messages_by_scan(Connection& connection, const std::vector<std::string>& words)
{
    return run_search(connection, words, false);
}

Result<std::optional<MessageSummary>> find_message(Connection& connection, const std::string& message_id)
{
    QM_TRY(auto statement, connection.prepare(std::string(k_message_summary_select)
                               + " LEFT JOIN folder ON folder.account = message.account AND folder.name = message.mailbox "
                                 "WHERE message_id = ? ORDER BY COALESCE(folder.role IN ('trash', 'junk'), 0), date DESC "
                                 "LIMIT 1"));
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
