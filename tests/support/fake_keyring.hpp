#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secrets/keyring_backend.hpp"

namespace qm::test {

// An in-memory keyring whose calls can be made to fail. Its calls may come from several threads
// at once (concurrent commands); the members are for the test's own thread between calls.
class FakeKeyring final : public secrets::KeyringBackend {
public:
    using Key = std::pair<std::string, std::string>;
    std::map<Key, std::string> entries;
    bool fail_connect = false;
    std::optional<std::string> fail_read;   // service whose reads fail
    std::optional<std::string> fail_write;  // service whose writes fail
    std::optional<std::string> fail_remove; // service whose removals fail
    std::vector<std::string> calls;

    Result<void> connect() override
    {
        std::lock_guard lock(m_mutex);
        if (fail_connect)
            return std::unexpected(AppError::keyring("no bus"));
        return {};
    }
    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back("read " + service);
        if (fail_read == service)
            return std::unexpected(AppError::keyring("read refused"));
        auto it = entries.find({service, user});
        if (it == entries.end())
            return std::nullopt;
        return it->second;
    }
    Result<void> write(const std::string& service, const std::string& user, const std::string& secret) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back("write " + service);
        if (fail_write == service)
            return std::unexpected(AppError::keyring("write refused"));
        entries[{service, user}] = secret;
        return {};
    }
    Result<bool> remove(const std::string& service, const std::string& user) override
    {
        std::lock_guard lock(m_mutex);
        calls.push_back("remove " + service);
        if (fail_remove == service)
            return std::unexpected(AppError::keyring("remove refused"));
        return entries.erase({service, user}) > 0;
    }

private:
    std::mutex m_mutex;
};

} // namespace qm::test
