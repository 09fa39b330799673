#pragma once

#include <memory>
#include <string>

#include "imap/connect.hpp"
#include "settings/accounts.hpp"

namespace qm::sync {

// Connects with an account's settings: its e-mail is the login name, its IMAP host the name that
// is resolved, sent as SNI and checked against the certificate.
async::Awaitable<Result<std::unique_ptr<imap::Session>>> connect_imap(
    settings::AccountConfig account, Credential credential, net::ConnectOptions options = {});

// A logged-in session for the account with this e-mail: its settings from "accounts.json", its
// credential, then `connect_imap`. The session belongs to the calling task.
async::Awaitable<Result<std::unique_ptr<imap::Session>>> session_for_account(std::string email);

} // namespace qm::sync
