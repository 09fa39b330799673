/*
 * Keeps per-account bookkeeping in four maps and sets, each behind its own mutex. While a hold
 * lives, start_watcher turns starts away; when it goes, its destructor may pass the account to
 * mark_stale, and take_stale then hands over the collected accounts. The destructor leaves the
 * watcher mutex before mark_stale takes the stale one, so the two are not nested.
 */
#include "state/app_state.hpp"

namespace qm {

std::shared_ptr<async::AsyncMutex> AppState::account_lock(const std::string& email)
{
    std::lock_guard lock(m_locks_mutex);
    // Indexing inserts a null pointer for a new account; filling it under the same lock gives
    // simultaneous first callers one shared mutex.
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
    // Notified after the insert, so whoever wakes finds the account in the set.
    watchers_changed.notify_one();
}

std::unordered_set<std::string> AppState::take_stale()
{
    std::unordered_set<std::string> taken;
    std::lock_guard lock(m_stale_mutex);
    taken.swap(m_stale_accounts);
    return taken;
}

std::unique_ptr<AppState::WatcherHold> AppState::hold_watchers(const std::string& email)
{
    std::vector<async::TaskHandle> tasks;
    {
        std::lock_guard lock(m_watchers_mutex);
        auto& entry = m_watchers[email];
        entry.held = true;
        entry.refused = false;
        // Finished tasks go first, because the destructor takes a non-empty list as a reason to
        // restart.
        std::erase_if(entry.tasks, [](const async::TaskHandle& task) { return task.is_finished(); });
        tasks = entry.tasks;
    }
    return std::unique_ptr<WatcherHold>(new WatcherHold(*this, email, std::move(tasks)));
}

AppState::WatcherHold::~WatcherHold()
{
    bool restart = !m_tasks.empty();
    {
        std::lock_guard lock(m_state.m_watchers_mutex);
        auto& entry = m_state.m_watchers[m_email];
        entry.held = false;
        // Read in the same locked step that clears `held`, so no refusal slips in between and gets
        // lost.
        restart = restart || entry.refused;
        entry.refused = false;
    }
    // The supervisor keeps a watcher that ended in its table until the account is stale.
    if (restart)
        m_state.mark_stale(m_email);
}

std::optional<async::TaskHandle> AppState::start_watcher(const std::string& email, const std::function<async::TaskHandle()>& start)
{
    std::lock_guard lock(m_watchers_mutex);
    auto& entry = m_watchers[email];
    if (entry.held) {
        entry.refused = true;
        return std::nullopt;
    }
    std::erase_if(entry.tasks, [](const async::TaskHandle& task) { return task.is_finished(); });
    // Started and recorded under one lock, so a hold cannot begin in between and miss the new
    // task.
    auto task = start();
    entry.tasks.push_back(task);
    return task;
}

} // namespace qm
