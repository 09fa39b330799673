/*
 * Wraps a command's outcome in a JSON object with one key and hands its text to the responder's
 * callback. Every answer goes through send, which empties m_send; the destructor takes a callback
 * still present as a missing answer and refuses.
 */
#include "commands/invocation.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/json/encode.hpp"

namespace qm::commands {

std::string to_json_text(const nlohmann::ordered_json& value)
{
    return json::dump_compact(value);
}

Responder::~Responder()
{
    if (m_send)
        refuse("the command ended without an answer");
}

void Responder::send(std::string envelope)
{
    if (!m_send) {
        std::fputs("a command was answered twice\n", stderr);
        std::abort();
    }
    // Emptied before the call, so a second answer from inside the callback aborts instead of
    // recursing. The explicit null is needed because a moved-from function's state is unspecified.
    auto send = std::move(m_send);
    m_send = nullptr;
    send(std::move(envelope));
}

void Responder::ok(const nlohmann::ordered_json& value)
{
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = value;
    send(to_json_text(envelope));
}

void Responder::err(const AppError& error)
{
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["err"] = command_error_json(error);
    send(to_json_text(envelope));
}

void Responder::refuse(const std::string& text)
{
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["refused"] = text;
    send(to_json_text(envelope));
}

} // namespace qm::commands
