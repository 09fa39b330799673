#include "db/search_pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/utf8.hpp"

namespace qm::db {
namespace {

// The pieces must hold every text that LIKE finds, so the text is read as LIKE reads it: up to
// the first NUL, ill-formed bytes decoded as SQLite decodes them, ASCII letters without case. The
// pieces hold the characters in standard UTF-8, which is how a well-formed word spells them.
constexpr unsigned char k_lead_bits[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// SQLite's reading of one character: a lead byte takes every continuation byte that follows.
std::uint32_t read_char(const unsigned char* text, std::size_t size, std::size_t& i)
{
    std::uint32_t c = text[i++];
    if (c >= 0xC0) {
        c = k_lead_bits[c - 0xC0];
        while (i < size && (text[i] & 0xC0) == 0x80)
            c = (c << 6) + (text[i++] & 0x3F);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
            c = 0xFFFD;
    }
    return c;
}

void append_char(std::string& out, std::uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        c += 'a' - 'A';
    if (c > 0x10FFFF) // no word holds it; any character other than white space will do
        c = 0xFFFD;
    append_utf8(out, static_cast<char32_t>(c));
}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// One run of characters without white space, its characters in standard UTF-8.
struct Run {
    std::string text;
    std::vector<int> at; // where each character begins in text, and its end
    std::vector<int> source; // where each character began in the tokenized text, and the end
};

// A document's run gives the piece of each character; a query's run is one term as it stands.
int emit(const Run& run, bool document, void* context, TokenCallback token)
{
    const std::size_t chars = run.at.size() - 1;
    if (chars == 0)
        return SQLITE_OK;
    if (!document)
        return token(context, 0, run.text.data(), static_cast<int>(run.text.size()), run.source.front(), run.source.back());
    for (std::size_t k = 0; k < chars; ++k) {
        std::size_t end = std::min(chars, k + kSearchPieceChars);
        int rc = token(context, 0, run.text.data() + run.at[k], run.at[end] - run.at[k], run.source[k], run.source[end]);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

int tokenize(Fts5Tokenizer*, void* context, int flags, const char* text, int size, TokenCallback token)
{
    const bool document = (flags & FTS5_TOKENIZE_QUERY) == 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const auto length = static_cast<std::size_t>(size > 0 ? size : 0);
    Run run;
    auto restart = [&](std::size_t at) {
        run.text.clear();
        run.at.assign(1, 0);
        run.source.assign(1, static_cast<int>(at));
    };
    restart(0);
    std::size_t i = 0;
    while (i < length && bytes[i] != 0) {
        std::uint32_t c = read_char(bytes, length, i);
        if (is_search_white_space(c)) {
            int rc = emit(run, document, context, token);
            if (rc != SQLITE_OK)
                return rc;
            restart(i);
            continue;
        }
        append_char(run.text, c);
        run.at.push_back(static_cast<int>(run.text.size()));
        run.source.push_back(static_cast<int>(i));
    }
    return emit(run, document, context, token);
}

// The tokenizer keeps no state: every instance is this one.
struct Instance {
} g_instance;

int create(void*, const char**, int arguments, Fts5Tokenizer** out)
{
    if (arguments != 0)
        return SQLITE_ERROR;
    *out = reinterpret_cast<Fts5Tokenizer*>(&g_instance);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) { }

} // namespace

bool is_search_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int register_search_pieces(sqlite3* db)
{
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    rc = sqlite3_finalize(statement);
    if (rc != SQLITE_OK)
        return rc;
    if (api == nullptr)
        return SQLITE_ERROR;
    fts5_tokenizer tokenizer {create, destroy, tokenize};
    return api->xCreateTokenizer(api, kSearchPieceTokenizer, nullptr, &tokenizer, nullptr);
}

} // namespace qm::db
