#pragma once

#include <string>
#include <utility>

namespace qm {

// What a login uses. The kind, not the account's auth setting, chooses LOGIN or XOAUTH2.
struct Credential {
    enum class Kind { Password, OAuth };

    Kind kind;
    // The stored password, or a Google access token.
    std::string secret;

    static Credential password(std::string text) { return {Kind::Password, std::move(text)}; }
    static Credential oauth(std::string token) { return {Kind::OAuth, std::move(token)}; }
    bool operator==(const Credential&) const = default;
};

} // namespace qm
