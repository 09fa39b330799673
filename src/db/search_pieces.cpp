#include "db/search_pieces.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// The character as the pieces hold it.
std::uint32_t piece_char(std::uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c + ('a' - 'A');
    return c > 0x10FFFF ? 0xFFFD : c; // no word holds it; any character other than white space will do
}

// Whether the bytes a character was read from spell it as the pieces do: then the pieces of its
// run can be the text's own bytes.
bool spelt_as_read(std::uint32_t c, const unsigned char* bytes, std::size_t size)
{
    if (c != piece_char(c))
        return false;
    unsigned char spelt[4];
    std::size_t n = 0;
    if (c < 0x80) {
        spelt[n++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        spelt[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
        spelt[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        spelt[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
        spelt[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        spelt[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        spelt[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
        spelt[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        spelt[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        spelt[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return n == size && std::memcmp(spelt, bytes, n) == 0;
}

// ASCII bytes by how they read.
enum : unsigned char { k_ordinary, k_space, k_upper };
constexpr auto k_ascii = [] {
    std::array<unsigned char, 128> kinds {};
    for (int c = 0x09; c <= 0x0D; ++c)
        kinds[c] = k_space;
    kinds[' '] = k_space;
    for (int c = 'A'; c <= 'Z'; ++c)
        kinds[c] = k_upper;
    return kinds;
}();

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// The distinct pieces of one text. The index keeps one entry per piece and row however often the
// row holds the piece, and a text holds its words many times over, so a piece given again is only
// work; a run seen before gives nothing at all. What is remembered depends on the text alone, so
// that a text always gives the same pieces (its delete counts what its insert counted): the table
// grows with the text up to kMaxSlots, and past half of that, or for a text of more than kMaxText
// bytes, pieces are given unchecked.
class SeenPieces {
public:
    static constexpr std::size_t kMaxText = 1u << 20;
    static constexpr std::size_t kMaxSlots = 1u << 17;
    // Runs longer than this are not remembered whole (their pieces are).
    static constexpr std::size_t kMaxRun = 1024;
    // Marks a place in the re-spelt runs rather than in the text.
    static constexpr std::uint32_t kSpelt = 1u << 31;

    // Forgets the previous text; `spelt` holds the re-spelt runs of this one. The table is not
    // cleared: a slot of an earlier generation counts as empty.
    void reset(std::size_t text_bytes, const char* text, const std::string* spelt)
    {
        m_used = 0;
        m_text = text;
        m_spelt = spelt;
        if (text_bytes > kMaxText) {
            m_mask = 0;
            return;
        }
        const std::size_t size = std::clamp<std::size_t>(std::bit_ceil(text_bytes / 2 + 1), 256, kMaxSlots);
        new_generation();
        if (m_slots.size() < size)
            m_slots.resize(size);
        m_mask = size - 1;
    }

    // Whether a piece (or with `run`, a whole run) is to be given: not seen before in this text,
    // or not checked. `at` is where it lies, in the text or (with kSpelt) in the re-spelt runs.
    bool add(const char* bytes, std::size_t size, std::uint32_t at, bool run)
    {
        if (m_mask == 0 || (run && size > kMaxRun))
            return true;
        if (size <= 8) {
            // Up to eight bytes are their own key (a piece holds no NUL).
            std::uint64_t key = 0;
            std::memcpy(&key, bytes, size);
            return add_key(key, size, at, run);
        }
        // Longer ones are hashed and compared in place.
        std::uint64_t key = 0x9E3779B97F4A7C15u;
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, std::min<std::size_t>(8, size - i));
            key = (key ^ word) * 0xBF58476D1CE4E5B9u;
            key ^= key >> 29;
        }
        return add_key(key, size, at, run, bytes);
    }

    // The same for a piece or run of at most eight bytes given as its key: the bytes in memory
    // order, zero beyond them.
    bool add_packed(std::uint64_t key, std::size_t size, std::uint32_t at, bool run)
    {
        return m_mask == 0 || add_key(key, size, at, run);
    }

private:
    static constexpr std::uint16_t k_run = 1u << 15;
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t at = 0;
        std::uint16_t kind = 0; // the size, and whether a run
        std::uint16_t generation = 0; // the slot is empty unless it is the table's
    };

    // `bytes` is given for a hashed key, whose equal keys are compared in place.
    bool add_key(std::uint64_t key, std::size_t size, std::uint32_t at, bool run, const char* bytes = nullptr)
    {
        const auto kind = static_cast<std::uint16_t>(size | (run ? k_run : 0));
        Slot* slot = find(key, kind);
        while (slot->generation == m_generation) {
            if (slot->key == key && slot->kind == kind && (bytes == nullptr || std::memcmp(located(slot->at), bytes, size) == 0))
                return false;
            slot = next(slot);
        }
        if (2 * (m_used + 1) > m_mask + 1) {
            if (m_mask + 1 == kMaxSlots)
                return true;
            grow();
            slot = find(key, kind);
            while (slot->generation == m_generation)
                slot = next(slot);
        }
        *slot = {key, at, kind, m_generation};
        ++m_used;
        return true;
    }

    Slot* find(std::uint64_t key, std::uint16_t kind)
    {
        const std::uint64_t mixed = (key ^ kind) * 0x9E3779B97F4A7C15u;
        return &m_slots[(mixed >> 32) & m_mask];
    }
    Slot* next(Slot* slot) { return &m_slots[(slot - m_slots.data() + 1) & m_mask]; }

    // Every slot of the table is empty after this.
    void new_generation()
    {
        if (++m_generation == 0) {
            std::ranges::fill(m_slots, Slot {});
            m_generation = 1;
        }
    }

    // Twice the slots: the entries move to a new generation of a table twice the size.
    void grow()
    {
        m_moved.assign(m_slots.begin(), m_slots.begin() + static_cast<std::ptrdiff_t>(m_mask + 1));
        const std::uint16_t old = m_generation;
        new_generation();
        const std::size_t size = 2 * (m_mask + 1);
        if (m_slots.size() < size)
            m_slots.resize(size);
        m_mask = size - 1;
        for (const auto& slot : m_moved) {
            // A wrapped generation cleared the table; the entries being moved are still those of
            // the old one.
            if (slot.generation != old)
                continue;
            Slot* place = find(slot.key, slot.kind);
            while (place->generation == m_generation)
                place = next(place);
            *place = slot;
            place->generation = m_generation;
        }
    }

    const char* located(std::uint32_t at) const { return at & kSpelt ? m_spelt->data() + (at & ~kSpelt) : m_text + at; }

    std::vector<Slot> m_slots;
    std::vector<Slot> m_moved;
    std::size_t m_mask = 0; // 0: nothing is checked
    std::size_t m_used = 0;
    std::uint16_t m_generation = 0;
    const char* m_text = nullptr;
    const std::string* m_spelt = nullptr;
};

// What the calls on one thread reuse, so that tokenizing a text allocates nothing once warm.
struct Scratch {
    std::vector<std::uint32_t> source; // where each character of the run began in the text, and the run's end
    std::vector<std::uint32_t> spelt_at; // the same in `spelt`, for a run spelt anew
    std::string spelt; // the runs of the text whose bytes are not the pieces' spelling, spelt anew
    SeenPieces seen;
};
thread_local Scratch t_scratch;

// A document's run gives the piece of each character; a query's run is one term as it stands.
// `at` gives where the characters lie from `base`; `mark` tells the seen pieces which base that is.
int emit(Scratch& s, const char* base, const std::vector<std::uint32_t>& at, std::uint32_t mark, bool document,
    void* context, TokenCallback token)
{
    const auto& source = s.source;
    const std::size_t chars = source.size() - 1;
    if (!document)
        return token(context, 0, base + at.front(), static_cast<int>(at.back() - at.front()), static_cast<int>(source.front()),
            static_cast<int>(source.back()));
    if (!s.seen.add(base + at.front(), at.back() - at.front(), at.front() | mark, true))
        return SQLITE_OK;
    for (std::size_t k = 0; k < chars; ++k) {
        const std::size_t end = std::min(chars, k + kSearchPieceChars);
        const char* piece = base + at[k];
        const std::size_t size = at[end] - at[k];
        if (!s.seen.add(piece, size, at[k] | mark, false))
            continue;
        int rc = token(context, 0, piece, static_cast<int>(size), static_cast<int>(source[k]), static_cast<int>(source[end]));
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// The run's characters read again and spelt as the pieces hold them, after the runs before.
void spell_run(Scratch& s, const unsigned char* bytes, std::size_t length)
{
    s.spelt_at.clear();
    for (std::size_t k = 0; k + 1 < s.source.size(); ++k) {
        s.spelt_at.push_back(static_cast<std::uint32_t>(s.spelt.size()));
        std::size_t i = s.source[k];
        append_utf8(s.spelt, static_cast<char32_t>(piece_char(read_char(bytes, length, i))));
    }
    s.spelt_at.push_back(static_cast<std::uint32_t>(s.spelt.size()));
}

// Reads one run from `i`: the characters up to white space, a NUL or the end, and gives its
// pieces (or, for a query, the run). Leaves `i` past the white space that ended it; `ended` when a
// NUL or the end did.
int read_run(Scratch& s, const char* text, std::size_t length, std::size_t& i, bool& ended, bool document, void* context,
    TokenCallback token)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    s.source.clear();
    bool as_read = true;
    std::size_t end = 0;
    for (;;) {
        if (i >= length || bytes[i] == 0) {
            end = i;
            ended = true;
            break;
        }
        const std::size_t from = i;
        if (bytes[i] < 0x80) {
            const unsigned char kind = k_ascii[bytes[i++]];
            if (kind == k_space) {
                end = from;
                break;
            }
            as_read = as_read && kind != k_upper;
        } else {
            const std::uint32_t c = read_char(bytes, length, i);
            if (is_search_white_space(c)) {
                end = from;
                break;
            }
            as_read = as_read && spelt_as_read(c, bytes + from, i - from);
        }
        s.source.push_back(static_cast<std::uint32_t>(from));
    }
    if (s.source.empty())
        return SQLITE_OK;
    s.source.push_back(static_cast<std::uint32_t>(end));
    if (as_read)
        return emit(s, text, s.source, 0, document, context, token);
    spell_run(s, bytes, length);
    return emit(s, s.spelt.data(), s.spelt_at, SeenPieces::kSpelt, document, context, token);
}

// Bytes by how the plain reading of a document takes them: a run of plain bytes is its own
// spelling, one character per byte.
enum : unsigned char { k_plain, k_plain_space, k_plain_stop, k_plain_other };
constexpr auto k_plain_bytes = [] {
    std::array<unsigned char, 256> kinds {};
    for (int c = 0; c < 256; ++c)
        kinds[c] = c >= 0x80 || k_ascii[c & 0x7F] == k_upper ? k_plain_other : k_ascii[c] == k_space ? k_plain_space : k_plain;
    kinds[0] = k_plain_stop;
    return kinds;
}();

std::size_t byte_run_end(const char* text, std::size_t length, std::size_t i)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    while (i < length && k_plain_bytes[bytes[i]] == k_plain)
        ++i;
    return i;
}

static_assert(kSearchPieceChars <= 8, "a plain piece is its own key");

// The bytes from `at` as a key of SeenPieces.
std::uint64_t packed(const char* text, std::size_t length, std::size_t at, std::size_t size)
{
    std::uint64_t key = 0;
    if (std::endian::native == std::endian::little && at + 8 <= length) {
        std::memcpy(&key, text + at, 8);
        return size == 8 ? key : key & ((std::uint64_t {1} << (8 * size)) - 1);
    }
    std::memcpy(&key, text + at, size);
    return key;
}

// Where the plain bytes from `i` end. Eight bytes at a time while they are all letters, digits or
// marks of ASCII other than capitals; the byte loop decides the rest.
std::size_t plain_run_end(const char* text, std::size_t length, std::size_t i)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t high = 0x80 * ones;
        while (i + 8 <= length) {
            std::uint64_t word = 0;
            std::memcpy(&word, text + i, 8);
            // Each byte's low seven bits plus 0x80 - n carry into its high bit exactly when they
            // are at least n, and never into the next byte.
            const std::uint64_t low = word & ~high;
            const std::uint64_t from_bang = low + (0x80 - 0x21) * ones;
            const std::uint64_t from_a = low + (0x80 - 'A') * ones;
            const std::uint64_t past_z = low + (0x80 - 'Z' - 1) * ones;
            const std::uint64_t stop = (word | ~from_bang | (from_a & ~past_z)) & high;
            if (stop != 0)
                return byte_run_end(text, length, i + static_cast<std::size_t>(std::countr_zero(stop)) / 8);
            i += 8;
        }
    }
    return byte_run_end(text, length, i);
}

// A document's run of plain bytes [from, to): the piece of each character.
int emit_plain(Scratch& s, const char* text, std::size_t length, std::size_t from, std::size_t to, void* context,
    TokenCallback token)
{
    const std::size_t chars = to - from;
    const auto at = static_cast<std::uint32_t>(from);
    if (chars <= 8 ? !s.seen.add_packed(packed(text, length, from, chars), chars, at, true) : !s.seen.add(text + from, chars, at, true))
        return SQLITE_OK;
    for (std::size_t k = from; k < to; ++k) {
        const std::size_t size = std::min(kSearchPieceChars, to - k);
        if (!s.seen.add_packed(packed(text, length, k, size), size, static_cast<std::uint32_t>(k), false))
            continue;
        int rc = token(context, 0, text + k, static_cast<int>(size), static_cast<int>(k), static_cast<int>(k + size));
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
    Scratch& s = t_scratch;
    s.spelt.clear();
    std::size_t i = 0;
    bool ended = false;
    if (!document) {
        while (!ended) {
            if (int rc = read_run(s, text, length, i, ended, false, context, token); rc != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    }
    s.seen.reset(length, text, &s.spelt);
    // Runs of plain bytes, most of a text, are read byte by byte; a run with any other character
    // is read again from its start character by character.
    while (!ended) {
        while (i < length && k_plain_bytes[bytes[i]] == k_plain_space)
            ++i;
        const std::size_t from = i;
        i = plain_run_end(text, length, i);
        int rc = SQLITE_OK;
        if (i < length && k_plain_bytes[bytes[i]] == k_plain_other) {
            i = from;
            rc = read_run(s, text, length, i, ended, true, context, token);
        } else {
            ended = i >= length || bytes[i] == 0;
            if (i > from)
                rc = emit_plain(s, text, length, from, i, context, token);
        }
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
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
