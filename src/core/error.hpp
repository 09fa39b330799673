#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qm {

// The one error type of the program. It carries a kind and the text made where the failure was
// detected; nothing later adds to it.
class AppError {
public:
    enum class Kind { NeedsSetup, Auth, Network, Keyring, Other };

    AppError(Kind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    static AppError needs_setup(std::string text) { return {Kind::NeedsSetup, std::move(text)}; }
    static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static AppError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static AppError keyring(std::string text) { return {Kind::Keyring, std::move(text)}; }
    static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const { return m_kind; }
    const std::string& text() const { return m_text; }

    bool operator==(const AppError&) const = default;

private:
    Kind m_kind;
    std::string m_text;
};

template <class T = void>
using Result = std::expected<T, AppError>;

// The text for people: diagnostic lines and the fatal set-up message.
std::string app_error_display(const AppError& error);

// The "kind" value of the command error object: "needs_setup", "auth", "network", "keyring", "other".
std::string_view app_error_kind_name(AppError::Kind kind);

// The command error object {"kind", "message"}; "message" is the carried text, not the display text.
nlohmann::ordered_json command_error_json(const AppError& error);

std::ostream& operator<<(std::ostream& out, const AppError& error);

} // namespace qm

#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)

#define QM_TRY_IMPL_(tmp, ret, decl, ...)                                                          \
    auto tmp = (__VA_ARGS__);                                                                      \
    if (!tmp)                                                                                      \
        ret ::std::unexpected(::std::move(tmp).error());                                           \
    decl = ::std::move(tmp).value()

#define QM_TRY_VOID_IMPL_(tmp, ret, ...)                                                           \
    if (auto tmp = (__VA_ARGS__); !tmp)                                                            \
    ret ::std::unexpected(::std::move(tmp).error())

// Propagation of Result errors. `QM_TRY(auto x, f());` declares x from the value or returns the
// error; the CO_ forms do the same with co_return inside coroutines.
#define QM_TRY(decl, ...) QM_TRY_IMPL_(QM_CONCAT_(qm_try_, __COUNTER__), return, decl, __VA_ARGS__)
#define QM_TRY_VOID(...) QM_TRY_VOID_IMPL_(QM_CONCAT_(qm_try_, __COUNTER__), return, __VA_ARGS__)
#define QM_CO_TRY(decl, ...)                                                                       \
    QM_TRY_IMPL_(QM_CONCAT_(qm_try_, __COUNTER__), co_return, decl, __VA_ARGS__)
#define QM_CO_TRY_VOID(...) QM_TRY_VOID_IMPL_(QM_CONCAT_(qm_try_, __COUNTER__), co_return, __VA_ARGS__)
