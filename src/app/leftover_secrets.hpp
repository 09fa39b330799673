#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "secrets/keyring_backend.hpp"

namespace qm::app {

// A save that is killed after it stored a secret under a key the file does not name yet, or after
// the file stopped naming the key it replaced but before that key's secret was deleted, leaves a
// secret for no account. The keys such a save puts at risk are noted in "pending-secrets.json" in
// the config directory before the keyring is written and dropped once the save has completed.
// Only keys are noted, never a secret. Callers hold account_registry_lock().
Result<void> note_pending_secrets(const std::vector<std::string>& keys);
Result<void> drop_pending_secrets(const std::vector<std::string>& keys);

// Whether any key is noted; reads nothing but the file's presence.
bool pending_secrets_noted();

// At start: deletes the entry of each noted key that "accounts.json" does not name, under the
// current identifier only (an earlier one is the move on read's), with one line on `log` naming
// the key. Keys the file names are dropped; a key whose delete failed stays noted for the next
// start. An unreadable "accounts.json" removes nothing. Takes account_registry_lock().
async::Awaitable<void> remove_leftover_secrets(secrets::KeyringBackend& keyring, std::ostream& log);

} // namespace qm::app
