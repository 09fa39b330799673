/*
 * Gives tests direct access to the settings file and the keyring entry, so they can set up or
 * inspect stored state without the code being tested.
 */
#pragma once

#include <string>

#include "core/async/runtime.hpp"
#include "core/identity.hpp"
#include "secrets/keyring.hpp"
#include "support/fake_keyring.hpp"
#include "support/scoped_xdg.hpp"
#include "tasks/deps.hpp"

namespace qm::tasks::test {

inline constexpr std::string_view kDefaultUrl = "https://tasks.example.com";

// A private config directory, an in-memory keyring and a client slot of its own.
class TasksFixture {
protected:
    // Each call builds a new bundle around the same members, so separate calls in a test share one
    // keyring.
    TasksDeps deps() { return {keyring, slot, kDefaultUrl, limits}; }

    void store_token(const std::string& token)
    {
        keyring.entries[{std::string(kAppId), std::string(secrets::kTasksTokenKey)}] = token;
    }
    std::optional<std::string> stored_token() const
    {
        // Uses find because operator[] would insert an empty token, and cannot be called on a
        // const map.
        auto it = keyring.entries.find({std::string(kAppId), std::string(secrets::kTasksTokenKey)});
        if (it == keyring.entries.end())
            return std::nullopt;
        return it->second;
    }
    // The workspace is raw JSON: pass "\"w1\"" with its quotes, or leave the default null.
    void write_settings(const std::string& server_url, const std::string& workspace = "null")
    {
        xdg.write_config("tasks.json",
            "{\n  \"server_url\": \"" + server_url + "\",\n  \"last_workspace_id\": " + workspace + "\n}");
    }

    qm::test::ScopedXdg xdg;
    qm::test::FakeKeyring keyring;
    HttpClientSlot slot;
    TasksLimits limits;
};

} // namespace qm::tasks::test
