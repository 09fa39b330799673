// Arbitrary header blocks through the summary of a header FETCH reply, and the Message-ID reading
// of raw messages.

#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "imap/header_summary.hpp"
#include "message/message_id.hpp"

using namespace qm::imap;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qm::fuzz::make_glib_criticals_fatal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const HeaderParser parser;
    if (size == 0)
        return 0;
    // The first byte picks the reply's other items; the rest is the header block.
    unsigned choice = data[0];
    std::string_view header = qm::fuzz::bytes_of(data + 1, size - 1);

    FetchData reply;
    reply.sequence = 1;
    if ((choice & 0x3) != 0)
        reply.uid = choice;
    if (choice & 0x4)
        reply.flags = std::vector<std::string> {(choice & 0x8) ? "\\Seen" : "\\Flagged"};
    if (choice & 0x10)
        reply.size = static_cast<std::uint32_t>(header.size());
    if (!(choice & 0x20))
        reply.header = std::string(header);

    auto summary = summary_from_fetch(parser, reply, "INBOX");
    qm::fuzz::check(summary.has_value() == reply.uid.has_value(), "a reply with a UID has a summary");
    if (summary) {
        qm::fuzz::check(summary->summary.uid == *reply.uid, "the summary keeps the UID");
        if (summary->summary.message_id)
            qm::fuzz::check(!summary->summary.message_id->empty(), "a Message-ID is never empty");
    }

    auto id = qm::message::message_id_from_raw(std::span(data + 1, size - 1));
    if (id)
        qm::fuzz::check(!id->empty(), "a Message-ID is never empty");
    return 0;
}
