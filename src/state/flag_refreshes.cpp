/*
 * Remembers one synchronisation per account and folder, the latest note replacing the one before.
 */
#include "state/flag_refreshes.hpp"

namespace qm {

void FlagRefreshes::note(const std::string& account, const std::string& folder, FolderServerState state, Clock::time_point at)
{
    std::lock_guard lock(m_mutex);
    m_refreshes[{account, folder}] = {state, at};
}

bool FlagRefreshes::fresh(const std::string& account, const std::string& folder, const FolderServerState& state,
    Clock::duration window, Clock::time_point now) const
{
    if (state.highest_modseq == 0)
        return false;
    std::lock_guard lock(m_mutex);
    auto found = m_refreshes.find({account, folder});
    // A time after `now` does not count, and the window's end does: noted at 10 s with a 5 s
    // window, 15 s is fresh, 16 s is not.
    return found != m_refreshes.end() && found->second.state == state && found->second.at <= now && now - found->second.at <= window;
}

} // namespace qm
