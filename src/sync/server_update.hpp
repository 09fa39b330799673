#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include "core/async/runtime.hpp"
#include "state/application.hpp"

// Flag changes written to the server after the cache (or the page) already shows them. Each runs
// as a task of its own on a fresh session, without the account lock, ordering or retry; a failure
// is one line on standard error and is otherwise forgotten (the folder's next synchronisation
// brings the cache back in line).
namespace qm::sync {

// Adds the flag to the message with this UID.
struct AddFlag {
    std::uint32_t uid = 0;
    std::string flag;
    bool operator==(const AddFlag&) const = default;
};

// Removes the flag from the message with this UID.
struct RemoveFlag {
    std::uint32_t uid = 0;
    std::string flag;
    bool operator==(const RemoveFlag&) const = default;
};

// Adds the flag to every message of the folder.
struct AddFlagAll {
    std::string flag;
    bool operator==(const AddFlagAll&) const = default;
};

using ServerUpdate = std::variant<AddFlag, RemoveFlag, AddFlagAll>;

// Starts run_server_update as a detached task and returns at once.
void spawn_server_update(AppHandle app, std::string account, std::string folder, ServerUpdate update);

// Logs in, selects the folder, stores the change and logs out. A failure prints
// "server update in {account}/{folder} failed: {error}" on `log`, which must outlive the task.
async::Awaitable<void> run_server_update(AppHandle app, std::string account, std::string folder, ServerUpdate update);
async::Awaitable<void> run_server_update(
    AppHandle app, std::string account, std::string folder, ServerUpdate update, std::ostream& log);

} // namespace qm::sync
