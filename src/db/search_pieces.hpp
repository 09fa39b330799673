#pragma once

#include <cstddef>

struct sqlite3;

namespace qm::db {

// The search index holds, for every character of the search texts that is not white space, the
// piece of text that starts there: the next kSearchPieceChars characters, fewer where white space
// or the end comes first. A word holds no white space, so it occurs in a text exactly when the
// text holds a piece that begins with the word (a word shorter than a piece), or every piece of the
// word's own text (a longer word, as a necessary condition only). Changing it needs a migration
// that builds the index again.
inline constexpr std::size_t kSearchPieceChars = 6;

// The tokenizer's name, as the schema of the index names it.
inline constexpr const char* kSearchPieceTokenizer = "search_pieces";

// The characters with the Unicode White_Space property: where the words of a query and the
// pieces of a text end.
bool is_search_white_space(char32_t c);

// Makes the tokenizer known to a connection, which needs it to change messages or read the
// index. An SQLite result code.
int register_search_pieces(sqlite3* db);

} // namespace qm::db
