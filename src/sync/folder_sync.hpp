#pragma once

#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "imap/session.hpp"
#include "sync/folder_list.hpp"

namespace qm::sync {

// LIST "" * on the session, turned into the displayed folder list; names are read below the
// personal namespace prefix when the server has NAMESPACE (CAPABILITY, then NAMESPACE, first).
async::Awaitable<Result<std::vector<ServerFolder>>> list_server_folders(imap::Session& session);

// Replaces the account's cached folder list in one transaction; the mailbox rows (and messages)
// of folders no longer listed go with it. The caller holds the account's lock.
Result<void> replace_folder_list(db::Connection& connection, const std::string& account, const std::vector<ServerFolder>& folders);

// list_server_folders, then replace_folder_list. On a LIST failure the cache is not touched.
async::Awaitable<Result<void>> sync_folder_list(imap::Session& session, db::Pool pool, std::string account);

} // namespace qm::sync
