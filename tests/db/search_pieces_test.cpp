#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/utf8.hpp"
#include "db/search_pieces.hpp"
#include "db/sqlite.hpp"

namespace qm::db {
namespace {

using namespace std::string_literals;

struct Token {
    std::string text;
    int start = 0;
    int end = 0;
    bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& token)
{
    return out << '"' << token.text << "\" " << token.start << '-' << token.end;
}

// What the tokenizer gives for a text, through the interface the index calls it by.
std::vector<Token> tokens(Connection& connection, const std::string& text, int flags)
{
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection.handle(), "SELECT fts5(?1)", -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    fts5_tokenizer tokenizer {};
    void* user = nullptr;
    EXPECT_TRUE(api && api->xFindTokenizer(api, kSearchPieceTokenizer, &user, &tokenizer) == SQLITE_OK);
    Fts5Tokenizer* instance = nullptr;
    EXPECT_EQ(tokenizer.xCreate(user, nullptr, 0, &instance), SQLITE_OK);
    std::vector<Token> out;
    auto collect = [](void* context, int, const char* piece, int size, int start, int end) {
        static_cast<std::vector<Token>*>(context)->push_back({std::string(piece, static_cast<std::size_t>(size)), start, end});
        return SQLITE_OK;
    };
    EXPECT_EQ(tokenizer.xTokenize(instance, &out, flags, text.data(), static_cast<int>(text.size()), collect), SQLITE_OK);
    tokenizer.xDelete(instance);
    return out;
}

// The pieces written out plainly, character by character: the text read as SQLite reads it (to
// the first NUL; a lead byte takes every continuation byte after it; what it cannot be becomes
// U+FFFD), ASCII letters folded, runs cut at white space; a document gives each character's piece,
// a query each run whole.
std::vector<Token> model(const std::string& text, bool document)
{
    std::vector<Token> out;
    std::vector<std::string> chars;
    std::vector<int> bounds;
    auto flush = [&] {
        for (std::size_t k = 0; k < chars.size(); ++k) {
            const std::size_t end = document ? std::min(chars.size(), k + kSearchPieceChars) : chars.size();
            std::string piece;
            for (std::size_t j = k; j < end; ++j)
                piece += chars[j];
            out.push_back({piece, bounds[k], bounds[end]});
            if (!document)
                break;
        }
        chars.clear();
        bounds.clear();
    };
    std::size_t i = 0;
    while (i < text.size() && text[i] != '\0') {
        const std::size_t from = i;
        std::uint32_t c = static_cast<unsigned char>(text[i++]);
        if (c >= 0xC0) {
            const int bits = c >= 0xFE ? 0 : c >= 0xFC ? c - 0xFC : c >= 0xF8 ? c - 0xF8 : c >= 0xF0 ? c - 0xF0 : c >= 0xE0 ? c - 0xE0 : c - 0xC0;
            c = static_cast<std::uint32_t>(bits);
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
                c = (c << 6) + (static_cast<unsigned char>(text[i++]) & 0x3F);
            if (c < 0x80 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF)
                c = 0xFFFD;
        }
        if (is_search_white_space(c)) {
            bounds.push_back(static_cast<int>(from));
            flush();
            continue;
        }
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        std::string spelt;
        append_utf8(spelt, static_cast<char32_t>(c));
        chars.push_back(spelt);
        bounds.push_back(static_cast<int>(from));
    }
    bounds.push_back(static_cast<int>(i));
    flush();
    return out;
}

// Only the first of equal pieces: the index holds a piece once per row however often it is given.
std::vector<Token> first_of_each(const std::vector<Token>& all)
{
    std::set<std::string> seen;
    std::vector<Token> out;
    for (const auto& token : all) {
        if (seen.insert(token.text).second)
            out.push_back(token);
    }
    return out;
}

std::set<std::string> distinct(const std::vector<Token>& all)
{
    std::set<std::string> out;
    for (const auto& token : all)
        out.insert(token.text);
    return out;
}

// The tokenizer gives a document's distinct pieces once each, where each first stands, and a
// query's runs whole, exactly as the plain reading: across case, white space of every kind,
// characters of every length, bytes that are not UTF-8, a NUL, repeated words and pieces, and runs
// that need no re-spelling next to runs that do.
TEST(SearchPieces, TokenizerGivesThePlainReadingsPieces)
{
    auto connection = Connection::open(":memory:");
    ASSERT_TRUE(connection) << connection.error().text();
    std::vector<std::string> texts = {
        "",
        " \t\n ",
        "a",
        "the cat saw the other cat, the end",
        "Quarterly QUARTERLY quarterly quarterlies",
        "reportreportreport aaaaaaaaaaaa abababab",
        "\u00fcber \u00dcber stra\u00dfe \u03c3\u03bf\u03c2 \U0001F4E7mail \u4e2d\u6587\u5b57\u4e2d\u6587",
        "tab\tsep\nnl\u00a0nbsp\u2003em\u3000ideo\u0085nel\u2028line\u180emongolian",
        "bad \xff\xfe bytes \xc3( x \xa9\xa9 cut \xe2\x80",
        "overlong \xc0\xaf \xe0\x82\x85nel \xf0\x82\x80\x80sp \xed\xa0\x80sur \xef\xbf\xbe \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80",
        "\xc3\xa9\xa9 long lead: \xc3\xa9\xa9 again, ABC\xc3\xa9 mixed",
        "nul\0hidden words"s,
        "\xef\xbf\xbd real replacement \xef\xbf\xbd",
    };
    // Random texts of fragments that each take a different path through the reading.
    const std::vector<std::string> fragments = {"a", "b", "ab", "Ab", "AB", " ", "  ", "\t", "\u00a0", "\u3000", "\u00e9",
        "\u00c9", "\u4e2d", "\U0001F4E7", "\xff", "\x80", "\xc3", "\xe2\x80", "\xc0\xaf", "\xef\xbf\xbe", "ing", "the",
        "quarterly", "Z", "z", "@", "[", "!", "\x7f", "\x01", "\x1f"};
    std::mt19937 random(11);
    for (int n = 0; n < 300; ++n) {
        std::string text;
        for (int k = static_cast<int>(random() % 40); k > 0; --k)
            text += fragments[random() % fragments.size()];
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tokens(**connection, text, FTS5_TOKENIZE_DOCUMENT), first_of_each(model(text, true)));
        EXPECT_EQ(tokens(**connection, text, FTS5_TOKENIZE_QUERY), model(text, false));
    }
}

// A text with more distinct pieces than the check holds still gives every piece, and always the
// same ones: the index's delete of a row counts what its insert counted.
TEST(SearchPieces, LongTextsGiveEveryPieceAndTheSameEachTime)
{
    auto connection = Connection::open(":memory:");
    ASSERT_TRUE(connection) << connection.error().text();
    std::mt19937 random(5);
    for (std::size_t size : {std::size_t {200'000}, std::size_t {1'200'000}}) {
        SCOPED_TRACE(size);
        std::string text;
        while (text.size() < size) {
            for (int k = static_cast<int>(random() % 9) + 1; k > 0; --k)
                text += static_cast<char>('a' + random() % 26);
            text += random() % 7 ? " " : " \u00e9t\u00e9 ";
        }
        auto given = tokens(**connection, text, FTS5_TOKENIZE_DOCUMENT);
        EXPECT_EQ(distinct(given), distinct(model(text, true)));
        const std::string other = "other words first";
        EXPECT_EQ(tokens(**connection, other, FTS5_TOKENIZE_DOCUMENT), first_of_each(model(other, true)));
        EXPECT_EQ(tokens(**connection, text, FTS5_TOKENIZE_DOCUMENT), given);
    }
}

// The check reuses its table from text to text without clearing it, telling the texts apart by a
// 16-bit generation: a long text read again after a full turn of the generations, the short texts
// between reaching only the start of the table, still gives every piece.
TEST(SearchPieces, ATextReadAgainAfterManyOthersGivesItsPieces)
{
    auto connection = Connection::open(":memory:");
    ASSERT_TRUE(connection) << connection.error().text();
    std::string text;
    while (text.size() < 30'000)
        text += "zebra quokka ";
    const auto expected = first_of_each(model(text, true));
    EXPECT_EQ(tokens(**connection, text, FTS5_TOKENIZE_DOCUMENT), expected);
    for (int n = 0; n < 65'534; ++n)
        tokens(**connection, "other " + std::to_string(n % 10), FTS5_TOKENIZE_DOCUMENT);
    EXPECT_EQ(tokens(**connection, text, FTS5_TOKENIZE_DOCUMENT), expected);
}

} // namespace
} // namespace qm::db
