// Bytes as the body of a task-server answer: the body reader, the answer as the page receives it,
// and the upload-session decoder over what was read. Whatever the bytes, there is an answer, and
// what goes to the page is JSON that reads back to the same text.

#include <nlohmann/json.hpp>

#include "core/json/encode.hpp"
#include "core/json/value.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "tasks/client.hpp"
#include "tasks/upload.hpp"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = fuzz::bytes_of(data, size);

    http::Response response;
    response.status = 200;
    response.body = std::string(text);
    auto answer = tasks::read_api_response(response);
    fuzz::check(answer.has_value(), "every body is an answer");
    const nlohmann::json& body = answer->body;
    if (text.empty())
        fuzz::check(body.is_null(), "an empty body is null");

    // The strict reader and this one stop at the same depth.
    const bool document = json::parse_within_depth(text).has_value();
    if (json::parse(text))
        fuzz::check(document, "a document the strict reader takes is a document here too");
    if (!document && !text.empty())
        fuzz::check(body.is_string() && body.get<std::string>() == repair_utf8(text), "any other body is its text");

    (void)json::dump_compact(tasks::tasks_response_json(*answer));
    const std::string sent = json::dump_compact(nlohmann::ordered_json(body));
    auto again = json::parse_within_depth(sent);
    fuzz::check(again.has_value(), "the body sent to the page reads back");
    fuzz::check(json::dump_compact(nlohmann::ordered_json(*again)) == sent, "and reads back to the same text");

    if (auto session = tasks::parse_upload_session(body)) {
        for (std::uint64_t number : session->received)
            (void)tasks::chunk_length(number, session->chunk_size, 1u << 20);
    }
    return 0;
}
