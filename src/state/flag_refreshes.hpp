#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qm {

// A folder's state as its SELECT reports it.
struct FolderServerState {
    std::uint32_t uid_validity = 0;
    std::uint32_t exists = 0;
    std::uint32_t uid_next = 0;
    std::uint64_t highest_modseq = 0; // 0 when the server reports none
    bool operator==(const FolderServerState&) const = default;
};

// The last completed synchronisation of each cached (account, folder) (new mail and flag
// refresh), with the server state it brought the cache to, so that a second one moments later can
// be left out. Used from every thread of the runtime.
class FlagRefreshes {
public:
    using Clock = std::chrono::steady_clock;

    void note(const std::string& account, const std::string& folder, FolderServerState state, Clock::time_point at = Clock::now());

    // Whether one of the folder completed within `window` before `now` at the same server state.
    // Only a state with a HIGHESTMODSEQ can show that no flag changed meanwhile.
    bool fresh(const std::string& account, const std::string& folder, const FolderServerState& state,
        Clock::duration window, Clock::time_point now = Clock::now()) const;

private:
    struct Refresh {
        FolderServerState state;
        Clock::time_point at;
    };
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Refresh> m_refreshes;
};

} // namespace qm
