// Arbitrary server bytes through the response framer and parser. The bytes arrive once whole and
// once cut into pieces at places the input chooses: framing must not depend on how the network
// splits the stream.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "imap/fetch_merge.hpp"
#include "imap/framer.hpp"
#include "imap/response.hpp"

using namespace qm::imap;

namespace {

// The responses framed until the first error, and that error's message (empty when none).
struct Framed {
    std::vector<std::string> responses;
    std::string error;
    std::size_t pending = 0;
    bool operator==(const Framed&) const = default;
};

void drain(Framer& framer, Framed& out)
{
    while (out.error.empty()) {
        auto next = framer.next();
        if (!next) {
            out.error = next.error().text;
            return;
        }
        if (!*next)
            return;
        out.responses.push_back(std::move(**next));
    }
}

constexpr std::size_t kSmallLiteralLimit = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte is the cutting pattern, the rest is the stream.
    unsigned pattern = data[0];
    std::string_view stream = qm::fuzz::bytes_of(data + 1, size - 1);

    Framer whole_framer(kSmallLiteralLimit);
    Framed whole;
    whole_framer.feed(stream);
    drain(whole_framer, whole);
    if (whole.error.empty())
        whole.pending = whole_framer.pending();

    Framer cut_framer(kSmallLiteralLimit);
    Framed cut;
    std::size_t at = 0;
    unsigned step = 0;
    while (at < stream.size() && cut.error.empty()) {
        std::size_t piece = 1 + ((pattern >> (step++ % 8)) & 0x7) * ((pattern & 1) ? 1 : 5);
        piece = std::min(piece, stream.size() - at);
        cut_framer.feed(stream.substr(at, piece));
        at += piece;
        drain(cut_framer, cut);
    }
    if (cut.error.empty())
        cut.pending = cut_framer.pending();
    // An error ends a session: what is held after it does not matter.
    qm::fuzz::check(whole == cut, "framing depends on how the bytes are split");

    std::vector<FetchData> fetches;
    for (const auto& response : whole.responses) {
        auto parsed = parse_response(response);
        if (!parsed)
            continue;
        if (auto* fetch = std::get_if<FetchData>(&*parsed))
            fetches.push_back(std::move(*fetch));
    }
    // Also the raw input as one response, line ends and all.
    (void)parse_response(stream);
    auto merged = merge_fetch_replies(std::move(fetches));
    (void)merged;
    return 0;
}
