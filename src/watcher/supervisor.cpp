#include "watcher/supervisor.hpp"

#include <algorithm>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/blocking.hpp"
#include "db/queries.hpp"
#include "sync/folder_sync.hpp"
#include "watcher/folder_watcher.hpp"

namespace qm::watcher {
namespace {

bool is_notification_name(std::string_view name)
{
    static constexpr std::string_view kName = "notification";
    if (name.size() != kName.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i])
            return false;
    }
    return true;
}

// The folder list stores a folder's depth and display as read after the personal namespace
// prefix, so a top-level "notification" is one at depth 0 whose name ends in that display: the
// bare name, or the prefix and it. A display that only decodes to it (modified UTF-7) or names a
// missing parent ("Gone/Notification") does not count.
bool is_default_watched(const db::FolderRow& row)
{
    static constexpr std::size_t kLength = 12; // "notification"
    return row.depth == 0 && is_notification_name(row.display) && row.name.size() >= kLength
        && is_notification_name(std::string_view(row.name).substr(row.name.size() - kLength));
}

// A sleep that ends quietly when cancelled, so a race with it never has two failing sides.
async::Awaitable<void> quiet_sleep(Duration duration)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

async::Awaitable<void> run_watch_folder(AppHandle app, std::string account, std::string folder)
{
    co_await watch_folder(std::move(app), std::move(account), std::move(folder));
}

} // namespace

std::set<std::string> select_watch_targets(const settings::AccountConfig& config, std::vector<db::FolderRow> cached)
{
    std::set<std::string> targets;
    for (auto& row : cached) {
        if (row.name == "INBOX")
            continue;
        const bool wanted = config.watched ? config.watched->contains(row.name) : is_default_watched(row);
        if (wanted)
            targets.insert(std::move(row.name));
    }
    return targets;
}

async::Awaitable<Result<std::set<std::string>>> watch_targets(AppHandle app, settings::AccountConfig config)
{
    auto state = app_state(app);
    QM_CO_TRY(auto rows, co_await db::folders_with_unread(state->pool, config.email));
    co_return select_watch_targets(config, std::move(rows));
}

async::Awaitable<Result<void>> sync_folder_list_and_wake(std::shared_ptr<AppState> state, imap::Session& session, std::string account)
{
    QM_CO_TRY(auto before, co_await db::folders_with_unread(state->pool, account));
    QM_CO_TRY_VOID(co_await sync::sync_folder_list(session, state->pool, account));
    QM_CO_TRY(auto after, co_await db::folders_with_unread(state->pool, account));
    auto find = [account] { return settings::find_account(account); };
    // An account gone from the file has its watchers stopped by the supervisor anyway.
    auto config = co_await async::run_blocking(std::move(find));
    if (config && select_watch_targets(*config, std::move(before)) != select_watch_targets(*config, std::move(after)))
        state->watchers_changed.notify_one();
    co_return Result<void> {};
}

async::Awaitable<Result<WantedWatchers>> wanted_watchers(AppHandle app)
{
    auto load = [] { return settings::load_accounts(); };
    QM_CO_TRY(auto accounts, co_await async::run_blocking(std::move(load)));
    WantedWatchers out;
    for (auto& account : accounts) {
        out.wanted.emplace_back(account.email, "INBOX");
        QM_CO_TRY(auto targets, co_await watch_targets(app, account));
        for (const auto& target : targets)
            out.wanted.emplace_back(account.email, target);
        out.configured.push_back(account.email);
    }
    co_return out;
}

WatcherSupervisor::WatcherSupervisor(AppHandle app, WatcherBody body)
    : m_app(std::move(app))
    , m_body(body ? std::move(body) : WatcherBody(run_watch_folder))
{
}

WatcherSupervisor::~WatcherSupervisor()
{
    for (auto& [key, task] : m_table)
        task.abort();
    for (auto& [key, task] : m_table)
        task.join_blocking();
}

std::vector<WatcherKey> WatcherSupervisor::keys() const
{
    std::vector<WatcherKey> out;
    for (const auto& [key, task] : m_table)
        out.push_back(key);
    return out;
}

async::Awaitable<void> WatcherSupervisor::pass()
{
    auto state = app_state(m_app);
    const auto taken = state->take_stale();

    // Every watcher of a taken account is gone, its session with it, before the account's rows
    // are cleared or a new watcher logs in.
    for (auto it = m_table.begin(); it != m_table.end();) {
        if (!taken.contains(it->first.first)) {
            ++it;
            continue;
        }
        auto task = std::move(it->second);
        it = m_table.erase(it);
        task.abort();
        co_await task.join();
    }

    auto wanted = co_await wanted_watchers(m_app);
    if (!wanted) {
        std::cerr << "mail watchers: " + app_error_display(wanted.error()) + "\n";
        co_return;
    }

    for (const auto& email : taken) {
        if (std::ranges::find(wanted->configured, email) != wanted->configured.end())
            continue;
        if (auto cleared = co_await db::clear_account_cache(state->pool, email); !cleared)
            std::cerr << "clearing the cache of " + email + " failed: " + app_error_display(cleared.error()) + "\n";
    }

    for (auto it = m_table.begin(); it != m_table.end();) {
        if (std::ranges::find(wanted->wanted, it->first) != wanted->wanted.end()) {
            ++it;
            continue;
        }
        it->second.abort();
        it = m_table.erase(it);
    }

    for (const auto& key : wanted->wanted) {
        if (m_table.contains(key))
            continue;
        // Refused while the account is being replaced; its end marks it stale for another pass.
        auto task = state->start_watcher(key.first, [&] { return async::spawn(m_body(m_app, key.first, key.second)); });
        if (task)
            m_table.emplace(key, std::move(*task));
    }
}

async::Awaitable<void> supervise(WatcherSupervisor& supervisor, AppState& state)
{
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        co_await supervisor.pass();
        co_await (state.watchers_changed.wait() || quiet_sleep(kSupervisorPeriod));
    }
}

async::Awaitable<void> run_watchers(AppHandle app)
{
    auto state = app_state(app);
    WatcherSupervisor supervisor(app);
    co_await supervise(supervisor, *state);
}

void spawn_watcher_supervisor(AppHandle app) { async::spawn(run_watchers(std::move(app))); }

} // namespace qm::watcher
