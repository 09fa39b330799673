#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/credential.hpp"
#include "imap/session.hpp"

namespace qm::imap {

// The kind of the credential decides the login method (LOGIN or XOAUTH2), whatever the account's
// own auth setting says.
using qm::Credential;

// Connects to host:port with implicit TLS within the connect deadline, reads the greeting and logs
// in as `email`. A refused login is Auth, except a refusal marked temporary by its response code
// (UNAVAILABLE, SERVERBUG, LIMIT, INUSE), which is Network so that callers retry.
Awaitable<Result<std::unique_ptr<Session>>> connect_imap(std::string_view email, std::string host,
    std::uint16_t port, const Credential& credential, net::ConnectOptions options = {});

} // namespace qm::imap
