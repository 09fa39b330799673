#pragma once

#include <cstddef>

struct sqlite3;

namespace qm::db {

// The search index holds, for every character of the search texts that is not white space, the
// piece of text that starts there: the next kSearchPieceChars characters, fewer where white space
// or the end comes first. A word holds no white space, so a word shorter than a piece occurs in a
// text exactly when a piece of the text begins with it; a longer word occurs only where the text
// holds each piece of the word (the pieces may lie apart, so the row is checked still). Longer
// pieces tell more rows apart and cost more to store; changing the length needs a migration that
// builds the index again.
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
