/*
 * Gives an AppError its outward forms: a sentence for people, a JSON object and a stream form. The
 * last two share the names from app_error_kind_name, so renaming a kind there changes both.
 */
#include "core/error.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

namespace qm {

std::string app_error_display(const AppError& error)
{
    switch (error.kind()) {
    case AppError::Kind::NeedsSetup:
        // The carried text is dropped here; command_error_json and the stream form still show it.
        return "account not set up";
    case AppError::Kind::Auth:
        return "login rejected: " + error.text();
    case AppError::Kind::Network:
        return "network error: " + error.text();
    case AppError::Kind::Keyring:
        return "keyring error: " + error.text();
    case AppError::Kind::Other:
        return error.text();
    }
    // Reached just for a value outside the enumerators. With no default label, compilers can warn
    // when a new kind is left out.
    return error.text();
}

std::string_view app_error_kind_name(AppError::Kind kind)
{
    switch (kind) {
    case AppError::Kind::NeedsSetup:
        return "needs_setup";
    case AppError::Kind::Auth:
        return "auth";
    case AppError::Kind::Network:
        return "network";
    case AppError::Kind::Keyring:
        return "keyring";
    case AppError::Kind::Other:
        return "other";
    }
    return "other";
}

nlohmann::ordered_json command_error_json(const AppError& error)
{
    // The ordered type keeps "kind" ahead of "message" in the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = app_error_kind_name(error.kind());
    out["message"] = error.text();
    return out;
}

std::ostream& operator<<(std::ostream& out, const AppError& error)
{
    return out << app_error_kind_name(error.kind()) << ": " << error.text();
}

} // namespace qm
