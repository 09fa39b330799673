/*
 * Keeps three independent pieces of per-account bookkeeping, each behind its own mutex. No method
 * takes two of these mutexes, so they need no locking order.
 */
#include "app/app_state.hpp"

namespace qm::app {

std::shared_ptr<async::AsyncMutex> AppState::account_lock(const std::string& email)
{
    std::lock_guard lock(m_locks_mutex);
    auto& slot = m_account_locks[email];
    if (!slot)
        slot = std::make_shared<async::AsyncMutex>();
    return slot;
}

bool AppState::begin_prefetch(const std::string& email)
{
    std::lock_guard lock(m_prefetching_mutex);
    return m_prefetching.insert(email).second;
}

void AppState::end_prefetch(const std::string& email)
{
    std::lock_guard lock(m_prefetching_mutex);
    m_prefetching.erase(email);
}

void AppState::mark_stale(const std::string& email)
{
    {
        std::lock_guard lock(m_stale_mutex);
        m_stale_accounts.insert(email);
    }
    // The insert comes first and m_stale_mutex is already released, so a supervisor woken here
    // finds the e-mail in take_stale() without waiting for this thread.
    watchers_changed.notify_one();
}

std::unordered_set<std::string> AppState::take_stale()
{
    std::unordered_set<std::string> taken;
    std::lock_guard lock(m_stale_mutex);
    taken.swap(m_stale_accounts);
    return taken;
}

} // namespace qm::app
