#include "sync/server_update.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/blocking.hpp"
#include "imap/commands.hpp"
#include "settings/accounts.hpp"
#include "sync/account_session.hpp"

namespace qm::sync {
namespace {

// Changes read from the queue at a time; each batch runs under the account's lock.
constexpr std::uint32_t kBatchSize = 500;
// UIDs in one STORE, which keeps a command line well under what servers accept.
constexpr std::size_t kUidsPerStore = 250;

// Changes that one STORE can carry: consecutive in the queue, of one folder, flag and direction.
struct StoreGroup {
    std::string folder;
    db::FlagChange change;
    std::vector<std::uint32_t> uids;
    std::vector<std::int64_t> ids;
};

std::vector<StoreGroup> store_groups(const std::vector<db::PendingChange>& batch)
{
    std::vector<StoreGroup> groups;
    for (const auto& pending : batch) {
        const auto& change = pending.change;
        auto* last = groups.empty() ? nullptr : &groups.back();
        const bool joins = last && !change.whole_folder && !last->change.whole_folder && last->folder == pending.folder
            && last->change.flag == change.flag && last->change.adds == change.adds;
        if (!joins) {
            groups.push_back({pending.folder, change, {}, {}});
            last = &groups.back();
        }
        last->ids.push_back(pending.id);
        if (!change.whole_folder && change.uid)
            last->uids.push_back(*change.uid);
    }
    // The queue holds a message at most once per flag, so the order inside a group is free.
    for (auto& group : groups)
        std::ranges::sort(group.uids);
    return groups;
}

async::Awaitable<Result<void>> store_group(imap::Session& session, const StoreGroup& group)
{
    const auto& change = group.change;
    auto store = [&](const std::string& set) {
        return change.adds ? imap::store_flags(session, set, change.flag) : imap::remove_flags(session, set, change.flag);
    };
    // Each set is a named local: GCC 12 destroys a temporary of a conditional expression twice
    // when it is an argument of a co_await.
    if (change.whole_folder) {
        std::string set = "1:*";
        if (change.uid)
            set = "1:" + std::to_string(*change.uid);
        co_return co_await store(set);
    }
    for (std::size_t at = 0; at < group.uids.size(); at += kUidsPerStore) {
        const auto end = std::min(group.uids.size(), at + kUidsPerStore);
        const std::vector<std::uint32_t> chunk(group.uids.begin() + static_cast<std::ptrdiff_t>(at),
            group.uids.begin() + static_cast<std::ptrdiff_t>(end));
        const auto set = uid_set(chunk);
        QM_CO_TRY_VOID(co_await store(set));
    }
    co_return Result<void> {};
}

// Only a failure of the connection is worth another attempt on a new session; a server that
// answers NO (or anything else it means) about a folder or a change will answer the same again.
bool worth_retrying(const AppError& error) { return error.kind() == AppError::Kind::Network; }

class Drainer {
public:
    Drainer(AppHandle app, std::shared_ptr<AppState> state, std::string account, std::ostream& log)
        : m_app(std::move(app))
        , m_state(std::move(state))
        , m_account(std::move(account))
        , m_log(log)
    {
    }

    enum class Outcome { Empty, Failed, AccountGone };

    // Sends batches until the queue is empty or an attempt fails; `m_error` holds the failure.
    async::Awaitable<Outcome> pass(std::optional<async::AsyncMutex::Guard>& held)
    {
        for (;;) {
            m_reused = m_session != nullptr;
            if (!m_session) {
                // Taken before the login: a save while it runs may have changed the settings it uses.
                m_generation = m_state->change_drains.settings_generation(m_account);
                auto opened = co_await session_for_account(m_account);
                if (!opened) {
                    m_error = std::move(opened).error();
                    // A missing password is set up again; only an account the file no longer
                    // names takes its changes with it.
                    if (m_error.kind() == AppError::Kind::NeedsSetup && co_await account_removed())
                        co_return Outcome::AccountGone;
                    co_return Outcome::Failed;
                }
                m_session = std::move(*opened);
                m_selected.reset();
                m_state->change_drains.count_session();
            }
            async::AsyncMutex::Guard guard;
            if (held) {
                guard = std::move(*held);
                held.reset();
            } else {
                guard = co_await m_state->account_lock(m_account)->lock();
            }
            // Saved since the login (another server, perhaps): the changes queued now are for the
            // server the file names, so they go on a session of its own.
            if (m_state->change_drains.settings_generation(m_account) != m_generation) {
                drop_session();
                continue;
            }
            // Read under the lock: a change that a cleared cache dropped is not sent.
            auto read = [this](db::Connection& c) { return db::pending_changes(c, m_account, kBatchSize); };
            auto batch = co_await m_state->pool.run(std::move(read));
            if (!batch) {
                m_error = std::move(batch).error();
                co_return Outcome::Failed;
            }
            if (batch->empty())
                co_return Outcome::Empty;
            std::vector<std::int64_t> done;
            std::optional<AppError> failure;
            // Folders the server would not select: their further changes go without a line each.
            std::set<std::string> refused;
            for (const auto& group : store_groups(*batch)) {
                if (refused.contains(group.folder)) {
                    done.insert(done.end(), group.ids.begin(), group.ids.end());
                    continue;
                }
                auto sent = co_await send_group(group);
                if (!sent && worth_retrying(sent.error())) {
                    failure = std::move(sent).error();
                    break;
                }
                if (!sent) {
                    m_log << "server update in " << m_account << '/' << group.folder
                          << " dropped: " << app_error_display(sent.error()) << '\n';
                    if (m_selected != group.folder)
                        refused.insert(group.folder);
                }
                done.insert(done.end(), group.ids.begin(), group.ids.end());
            }
            auto remove = [&done](db::Connection& c) { return db::remove_changes(c, done); };
            auto removed = co_await m_state->pool.run(std::move(remove));
            if (failure || !removed) {
                m_error = failure ? std::move(*failure) : std::move(removed).error();
                co_return Outcome::Failed;
            }
        }
    }

    // The session stays open for more changes until the queue stayed empty for `linger`.
    async::Awaitable<bool> linger(ChangeDrains::Duration linger)
    {
        using namespace boost::asio::experimental::awaitable_operators;
        if (!m_session)
            co_return false;
        auto raced = co_await (m_state->change_drains.wait_for_work(m_account) || async::sleep_for(linger));
        if (raced.index() == 0)
            co_return true;
        (void)co_await imap::logout(*m_session);
        drop_session();
        co_return false;
    }

    void drop_session()
    {
        m_session.reset();
        m_selected.reset();
    }

    const AppError& error() const { return m_error; }
    bool reused() const { return m_reused; }

private:
    async::Awaitable<bool> account_removed()
    {
        auto find = [account = m_account] { return settings::find_account(account); };
        auto found = co_await async::run_blocking(std::move(find));
        co_return !found && found.error().kind() == AppError::Kind::NeedsSetup;
    }

    async::Awaitable<Result<void>> send_group(const StoreGroup& group)
    {
        if (m_selected != group.folder) {
            m_selected.reset();
            QM_CO_TRY_VOID(co_await imap::select_folder(*m_session, group.folder));
            m_selected = group.folder;
        }
        co_return co_await store_group(*m_session, group);
    }

    AppHandle m_app;
    std::shared_ptr<AppState> m_state;
    std::string m_account;
    std::ostream& m_log;
    std::unique_ptr<imap::Session> m_session;
    std::optional<std::string> m_selected;
    bool m_reused = false;
    std::uint64_t m_generation = 0;
    AppError m_error = AppError::other("");
};

void start_drain(const AppHandle& app, const std::string& account, std::optional<async::AsyncMutex::Guard> held)
{
    async::spawn_detached(drain_server_updates(app, account, std::move(held), std::cerr));
}

} // namespace

db::FlagChange flag_change(const ServerUpdate& update)
{
    if (const auto* add = std::get_if<AddFlag>(&update))
        return {false, add->uid, add->flag, true};
    if (const auto* remove = std::get_if<RemoveFlag>(&update))
        return {false, remove->uid, remove->flag, false};
    const auto& all = std::get<AddFlagAll>(update);
    return {true, all.up_to, all.flag, true};
}

Result<void> record_server_update(
    db::Connection& connection, const std::string& account, const std::string& folder, const ServerUpdate& update)
{
    return db::enqueue_change(connection, account, folder, flag_change(update));
}

void send_server_updates(const AppHandle& app, const std::string& account)
{
    auto state = app->state();
    if (state && state->change_drains.wake(account))
        start_drain(app, account, std::nullopt);
}

void spawn_server_update(AppHandle app, std::string account, std::string folder, ServerUpdate update)
{
    auto state = app->state();
    if (!state) {
        std::cerr << "server update in " << account << '/' << folder << " failed: the application state is not registered\n";
        return;
    }
    auto work = [](AppHandle app, std::shared_ptr<AppState> state, std::string account, std::string folder,
                    ServerUpdate update) -> async::Awaitable<void> {
        auto record = [&](db::Connection& c) -> Result<void> {
            QM_TRY(auto transaction, db::Transaction::begin(c));
            QM_TRY_VOID(record_server_update(c, account, folder, update));
            return transaction.commit();
        };
        if (auto recorded = co_await state->pool.run(std::move(record)); !recorded) {
            std::cerr << "server update in " << account << '/' << folder << " failed: " << app_error_display(recorded.error()) << '\n';
            co_return;
        }
        send_server_updates(app, account);
    };
    async::spawn_detached(work(std::move(app), std::move(state), std::move(account), std::move(folder), std::move(update)));
}

Result<void> replay_server_updates(const AppHandle& app)
{
    auto state = app->state();
    if (!state)
        return std::unexpected(AppError::other("the application state is not registered"));
    QM_TRY(auto accounts, state->pool.run_here([](db::Connection& c) { return db::accounts_with_pending_changes(c); }));
    for (const auto& account : accounts) {
        if (!state->change_drains.wake(account))
            continue;
        start_drain(app, account, state->account_lock(account)->try_lock());
    }
    return {};
}

async::Awaitable<void> drain_server_updates(
    AppHandle app, std::string account, std::optional<async::AsyncMutex::Guard> held, std::ostream& log)
{
    auto state = app->state();
    if (!state)
        co_return;
    auto& drains = state->change_drains;
    Drainer drainer(app, state, account, log);
    auto retry = drains.timers().first_retry;
    bool logged = false; // the failure of this streak was printed
    bool retried_at_once = false;
    for (;;) {
        const auto timers = drains.timers();
        drains.take_work(account);
        const auto outcome = co_await drainer.pass(held);
        held.reset();
        if (outcome == Drainer::Outcome::AccountGone) {
            auto drop = [&account](db::Connection& c) { return db::drop_changes(c, account, std::nullopt); };
            (void)co_await state->pool.run(std::move(drop));
            log << "server updates of " << account << " dropped: " << app_error_display(drainer.error()) << '\n';
            if (drains.finish(account))
                co_return;
            continue;
        }
        if (outcome == Drainer::Outcome::Failed) {
            const bool reused = drainer.reused();
            drainer.drop_session();
            // A session that sat idle may simply have been closed by the server: a new one at once.
            if (reused && !retried_at_once) {
                retried_at_once = true;
                continue;
            }
            if (!logged)
                log << "server updates of " << account << " failed: " << app_error_display(drainer.error()) << "; retrying\n";
            logged = true;
            co_await async::sleep_for(retry);
            retry = std::min(retry * 2, timers.max_retry);
            continue;
        }
        logged = false;
        retried_at_once = false;
        retry = timers.first_retry;
        if (co_await drainer.linger(timers.linger))
            continue;
        if (drains.finish(account))
            co_return;
    }
}

std::string uid_set(const std::vector<std::uint32_t>& uids)
{
    std::string out;
    for (std::size_t at = 0; at < uids.size();) {
        auto end = at;
        while (end + 1 < uids.size() && uids[end + 1] == uids[end] + 1)
            ++end;
        if (!out.empty())
            out += ',';
        out += std::to_string(uids[at]);
        if (end > at)
            out += ':' + std::to_string(uids[end]);
        at = end + 1;
    }
    return out;
}

} // namespace qm::sync
