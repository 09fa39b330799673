// Arbitrary bytes as HTML through the conversion to reading text.

#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "message/html_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text = qm::message::html_to_text(qm::fuzz::bytes_of(data, size));
    qm::fuzz::check(qm::is_valid_utf8(text), "html_to_text is UTF-8");
    // The empty string is tested first because front() and back() are undefined on it. Only spaces
    // and newlines count as untrimmed: a tab at either end passes.
    qm::fuzz::check(text.empty() || (text.front() != ' ' && text.front() != '\n' && text.back() != ' ' && text.back() != '\n'),
        "html_to_text is trimmed");
    return 0;
}
