// Arbitrary MIME bytes through parsing, the body lists, the text of every part and the view.

#include <string>

#include "attachments/file_names.hpp"
#include "attachments/message_attachments.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "message/body_lists.hpp"
#include "message/parsed_message.hpp"
#include "message/part_content.hpp"
#include "message/view.hpp"

using namespace qm::message;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // libFuzzer calls this function once, before the first input, so the setting holds for every
    // run.
    qm::fuzz::make_glib_criticals_fatal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view raw = qm::fuzz::bytes_of(data, size);
    auto message = parse_message(raw);
    if (message) {
        auto lists = body_lists(*message);
        for (const auto* list : {&lists.text_body, &lists.html_body, &lists.attachments}) {
            for (const auto& part : *list) {
                qm::fuzz::check(part.part != nullptr, "a listed part exists");
                // The type is worked out again from the part itself and compared with the one
                // recorded when the lists were built.
                qm::fuzz::check(mime_type_of(part.part) == part.mime_type, "a listed part keeps its type");
                // plain_text may have no answer for a part, while part_text gives a string for
                // each one, so only the first needs a test before its bytes are checked.
                if (auto text = plain_text(part))
                    qm::fuzz::check(qm::is_valid_utf8(*text), "plain_text is UTF-8");
                qm::fuzz::check(qm::is_valid_utf8(part_text(part.part)), "part_text is UTF-8");
                (void)part_bytes(part.part);
            }
        }
        qm::fuzz::check(qm::is_valid_utf8(body_text(*message)), "body_text is UTF-8");
    }
    qm::fuzz::check(qm::is_valid_utf8(body_search_text(raw)), "body_search_text is UTF-8");
    auto view = prepare_message_view(1, raw);
    // Both sides parse the same bytes independently. Their agreement is also what permits *message
    // to be dereferenced below, where only the view is tested.
    qm::fuzz::check(view.has_value() == message.has_value(), "a view exactly for what parses");
    if (view) {
        if (view->html)
            qm::fuzz::check(qm::is_valid_utf8(*view->html), "the view's HTML is UTF-8");
        // A view with neither is accepted; only the two together are refused.
        qm::fuzz::check(!view->html || !view->text, "HTML or text, not both");
        for (const auto& part : listed_attachments(view_parts(*message)))
            qm::fuzz::check(part_content(part, raw).size() <= raw.size(), "an attachment lies within the message");
        // The attachments are extracted from the raw bytes again, apart from the view, and then
        // matched by position: index i in one list has to mean the same attachment in the other.
        auto attachments = qm::attachments::message_attachments(raw);
        qm::fuzz::check(attachments.has_value(), "attachments exactly for what parses");
        qm::fuzz::check(attachments->size() == view->attachments.size(), "the view lists every attachment");
        for (std::size_t i = 0; i < attachments->size() && i < view->attachments.size(); ++i) {
            const auto& a = (*attachments)[i];
            const auto& listed = view->attachments[i];
            qm::fuzz::check(a.name == listed.name && a.mime == listed.mime && a.data.size() == listed.size,
                "an attachment is the one the view lists at its index");
            // The attachment's name comes from the message, so it can hold anything. The limit
            // below is on size(), which counts bytes: a name in a multi-byte script reaches 255
            // with far fewer characters.
            const std::string name = qm::attachments::sanitize_file_name(a.name);
            qm::fuzz::check(!name.empty() && name != "." && name != ".." && name.size() <= 255, "a usable file name");
            bool control = false;
            for (std::size_t k = 0; k < name.size(); ++k) {
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there, and each would count as a control character below 32.
                const auto c = static_cast<unsigned char>(name[k]);
                const bool c1 = c == 0xC2 && k + 1 < name.size() && static_cast<unsigned char>(name[k + 1]) <= 0x9F;
                control = control || c == '/' || c < 32 || c == 127 || c1;
            }
            qm::fuzz::check(!control, "no separator or control character");
            qm::fuzz::check(qm::is_valid_utf8(name), "the file name is UTF-8");
        }
    }
    return 0;
}
