#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/accounts.hpp"
#include "imap/session.hpp"
#include "oauth/credential.hpp"

namespace qm::imap {

// The kind of the credential decides the login method (LOGIN or XOAUTH2), whatever the account's
// own auth setting says.
using Credential = oauth::Credential;

// "user=" email ^A "auth=Bearer " token ^A ^A, before Base64.
std::string xoauth2_response(std::string_view email, std::string_view access_token);

// Connects to host:port with implicit TLS within the connect deadline, reads the greeting and logs
// in as `email`. A refused login is Auth, except a refusal marked temporary by its response code
// (UNAVAILABLE, SERVERBUG, LIMIT, INUSE), which is Network so that callers retry.
Awaitable<Result<std::unique_ptr<Session>>> connect_imap(std::string_view email, std::string host,
    std::uint16_t port, const Credential& credential, ConnectOptions options = {});

// The same for an account's settings: its e-mail is the login name, its IMAP host the name that is
// resolved, sent as SNI and checked against the certificate.
Awaitable<Result<std::unique_ptr<Session>>> connect_imap(
    app::AccountConfig account, Credential credential, ConnectOptions options = {});

// A logged-in session for the account with this e-mail: its settings from "accounts.json", its
// credential, then `connect_imap`. The session belongs to the calling task.
Awaitable<Result<std::unique_ptr<Session>>> session_for_account(std::string email);

} // namespace qm::imap
