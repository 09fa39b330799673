#include "message/gumbo_tree.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qm::message {

namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);

// Chunks a thread's earlier trees left, for its next tree: a parse allocates a few bytes per input
// byte in many small blocks, and memory fresh from the system costs a page fault per page on
// first touch, which on a pool thread (whose heap glibc trims after each call) was a third of
// the time of sanitising a newsletter. At most kKeptBytes stay per thread, freed with it.
struct ChunkCache {
    static constexpr std::size_t kKeptBytes = 8 << 20;
    std::vector<void*> chunks;
    ~ChunkCache()
    {
        for (void* chunk : chunks)
            std::free(chunk);
    }
};

thread_local ChunkCache t_chunks;

} // namespace

// Every block Gumbo allocates comes from this arena and is freed when the tree goes, in one loop:
// Gumbo's own recursive free overflows the stack on deeply nested input. Small blocks are cut from
// chunks and reused by size class once Gumbo frees them; large ones are allocated one by one.
// Built with a sanitiser, every block is its own allocation, so overruns inside Gumbo are caught.
class GumboTree::Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    ~Arena()
    {
        Large* block = m_large.next;
        while (block != &m_large) {
            Large* next = block->next;
            std::free(block);
            block = next;
        }
        for (void* chunk : m_chunks) {
            if (t_chunks.chunks.size() * kChunkSize < ChunkCache::kKeptBytes)
                t_chunks.chunks.push_back(chunk);
            else
                std::free(chunk);
        }
    }

    static void* allocate(void* self, std::size_t size)
    {
        auto* arena = static_cast<Arena*>(self);
        void* block = kPooled && size <= kLargestClass ? arena->small(size) : arena->large(size);
        if (!block)
            std::abort();
        return block;
    }

    static void deallocate(void* self, void* pointer)
    {
        if (!pointer)
            return;
        auto* arena = static_cast<Arena*>(self);
        auto* header = static_cast<Header*>(pointer) - 1;
        if (header->size_class == kLargeClass) {
            Large* block = reinterpret_cast<Large*>(header) - 1;
            block->prev->next = block->next;
            block->next->prev = block->prev;
            std::free(block);
            return;
        }
        auto* free_block = static_cast<FreeBlock*>(pointer);
        free_block->next = arena->m_free[header->size_class];
        arena->m_free[header->size_class] = free_block;
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool kPooled = false;
#else
    static constexpr bool kPooled = true;
#endif
#else
    static constexpr bool kPooled = true;
#endif
    static constexpr std::size_t kChunkSize = 256 << 10;
    static constexpr unsigned kClasses = 11; // 16 B … 16 KiB
    static constexpr std::size_t kLargestClass = std::size_t {16} << (kClasses - 1);
    static constexpr unsigned kLargeClass = ~0u;

    struct alignas(kAlign) Header {
        unsigned size_class;
    };
    struct alignas(kAlign) Large {
        Large* prev;
        Large* next;
    };
    struct FreeBlock {
        FreeBlock* next;
    };

    void* small(std::size_t size)
    {
        unsigned size_class = 0;
        while ((std::size_t {16} << size_class) < size)
            ++size_class;
        if (FreeBlock* reused = m_free[size_class]) {
            m_free[size_class] = reused->next;
            return reused;
        }
        const std::size_t need = sizeof(Header) + (std::size_t {16} << size_class);
        if (m_left < need) {
            void* chunk = nullptr;
            if (!t_chunks.chunks.empty()) {
                chunk = t_chunks.chunks.back();
                t_chunks.chunks.pop_back();
            } else if (!(chunk = std::malloc(kChunkSize))) {
                return nullptr;
            }
            m_chunks.push_back(chunk);
            m_next = static_cast<char*>(chunk);
            m_left = kChunkSize;
        }
        auto* header = reinterpret_cast<Header*>(m_next);
        header->size_class = size_class;
        m_next += need;
        m_left -= need;
        return header + 1;
    }

    void* large(std::size_t size)
    {
        auto* block = static_cast<Large*>(std::malloc(sizeof(Large) + sizeof(Header) + size));
        if (!block)
            return nullptr;
        block->prev = &m_large;
        block->next = m_large.next;
        m_large.next->prev = block;
        m_large.next = block;
        auto* header = reinterpret_cast<Header*>(block + 1);
        header->size_class = kLargeClass;
        return header + 1;
    }

    Large m_large {&m_large, &m_large};
    std::vector<void*> m_chunks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
    std::array<FreeBlock*, kClasses> m_free {};
};

GumboTree::GumboTree(std::string_view html, Mode mode)
    : m_arena(std::make_unique<Arena>())
{
    auto capped = cap_numeric_references(html);
    m_source = capped ? std::move(*capped) : std::string(html);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = m_arena.get();
    options.max_errors = 0; // parse errors are of no use here; do not collect them
    if (mode == Mode::BodyFragment) {
        // A fragment skips the initial insertion mode, so no doctype can set quirks: the
        // document stays in no-quirks mode, as the reader's frame (which has a doctype) is.
        options.fragment_context = GUMBO_TAG_BODY;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    // The arena frees the output; gumbo_destroy_output is never called.
    GumboOutput* output = gumbo_parse_with_options(&options, m_source.data(), m_source.size());
    if (output)
        m_root = mode == Mode::BodyFragment ? output->root : output->document;
}

GumboTree::~GumboTree() = default;

std::optional<std::string> cap_numeric_references(std::string_view html)
{
    constexpr std::uint32_t kBeyond = 0x110000;
    std::string out;
    std::size_t copied = 0;
    for (auto at = html.find("&#"); at != std::string_view::npos; at = html.find("&#", at + 2)) {
        std::size_t i = at + 2;
        const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
        if (hex)
            ++i;
        const std::size_t digits = i;
        std::uint32_t value = 0;
        for (; i < html.size(); ++i) {
            const char c = html[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : -1;
            if (hex && digit < 0 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                digit = (c | 0x20) - 'a' + 10;
            if (digit < 0)
                break;
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), kBeyond);
        }
        if (i == digits || value < kBeyond)
            continue;
        out.append(html, copied, digits - copied);
        out += hex ? "FFFD" : "65533";
        copied = i;
    }
    if (copied == 0)
        return std::nullopt;
    out.append(html.substr(copied));
    return out;
}

std::string element_name(const GumboElement& element)
{
    std::string name;
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        name = gumbo_normalized_tagname(element.tag);
    } else {
        GumboStringPiece piece = element.original_tag;
        gumbo_tag_from_original_text(&piece);
        name.assign(piece.data ? piece.data : "", piece.data ? piece.length : 0);
    }
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

const GumboVector& node_children(const GumboNode* node)
{
    return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

} // namespace qm::message
