#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "state/application.hpp"

namespace qm::commands {

// The one answer of an invocation, sent to the page as an envelope: {"ok": value},
// {"err": {"kind", "message"}} or {"refused": text}. Move-only; sending twice is a programming
// error, and a responder dropped without an answer refuses so that the page is never left waiting.
class Responder {
public:
    using Send = std::move_only_function<void(std::string envelope)>;

    explicit Responder(Send send)
        : m_send(std::move(send))
    {
    }
    Responder(Responder&& other) noexcept
        : m_send(std::exchange(other.m_send, nullptr))
    {
    }
    Responder& operator=(Responder&&) = delete;
    ~Responder();

    void ok(const nlohmann::ordered_json& value);
    void err(const AppError& error);
    void refuse(const std::string& text);

    bool answered() const { return !m_send; }

private:
    void send(std::string envelope);
    Send m_send;
};

struct Invocation {
    std::string command;
    nlohmann::json args; // an object; unknown keys are ignored by the decoders
    AppHandle app;
    Responder respond;
};

// Compact JSON text; invalid UTF-8 in strings is replaced instead of throwing.
std::string to_json_text(const nlohmann::ordered_json& value);

} // namespace qm::commands
