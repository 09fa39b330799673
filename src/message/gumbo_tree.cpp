#include "message/gumbo_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qm::message {

// Every block Gumbo allocates is linked into one list, freed when the tree goes.
class GumboTree::Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    ~Arena()
    {
        Block* block = m_head.next;
        while (block != &m_head) {
            Block* next = block->next;
            std::free(block);
            block = next;
        }
    }

    static void* allocate(void* self, std::size_t size)
    {
        auto* arena = static_cast<Arena*>(self);
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!block)
            std::abort();
        block->prev = &arena->m_head;
        block->next = arena->m_head.next;
        arena->m_head.next->prev = block;
        arena->m_head.next = block;
        return block + 1;
    }

    static void deallocate(void*, void* pointer)
    {
        if (!pointer)
            return;
        Block* block = static_cast<Block*>(pointer) - 1;
        block->prev->next = block->next;
        block->next->prev = block->prev;
        std::free(block);
    }

private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };
    Block m_head {&m_head, &m_head};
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
