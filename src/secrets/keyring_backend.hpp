#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace qm::secrets {

// A store of text secrets addressed by (service, user). Every call blocks; failures are
// `Keyring` errors carrying the store's own description.
class KeyringBackend {
public:
    virtual ~KeyringBackend() = default;

    // Makes sure the store can be reached (the "entry handle" step before each access).
    virtual Result<void> connect() = 0;
    // The secret, or nullopt when no entry exists. A secret that is not valid UTF-8 is a failure.
    virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& user) = 0;
    virtual Result<void> write(const std::string& service, const std::string& user, const std::string& secret) = 0;
    // True when an entry was removed, false when there was none.
    virtual Result<bool> remove(const std::string& service, const std::string& user) = 0;
};

// A new client of the Secret Service on the session bus. It connects on first use; a failed
// connection is tried again on the next call (a program started at login may run before the
// keyring daemon is up).
std::unique_ptr<KeyringBackend> make_secret_service_backend();

// The process-wide Secret Service client; lives for the whole process.
KeyringBackend& system_keyring();

} // namespace qm::secrets
