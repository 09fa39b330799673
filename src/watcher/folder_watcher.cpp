/*
 * Keeps one mail folder in step with its server for as long as the watch runs. watch_folder starts
 * idle_session again after each failure that may pass, with a growing delay, and idle_session
 * alternates between a sync_cycle and a wait in IDLE on one connection. For the INBOX, the first
 * pass of a session and the pass after a timed-out wait also refresh the folder list and run the
 * maintenance. The account's lock covers the folder list and the database part of a cycle, but not
 * the slower body prefetch and the announcement.
 */
#include "watcher/folder_watcher.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/freed_memory.hpp"
#include "core/json/encode.hpp"
#include "db/queries.hpp"
#include "imap/commands.hpp"
#include "sync/account_session.hpp"
#include "notify/announce.hpp"
#include "sync/folder_sync.hpp"
#include "sync/mailbox_sync.hpp"
#include "sync/prefetch.hpp"
#include "watcher/maintenance.hpp"
#include "watcher/supervisor.hpp"

namespace qm::watcher {
namespace {

namespace asio = boost::asio;

// Clears the account's INBOX prefetch mark when it goes, also when the task is aborted.
class PrefetchMark {
public:
    PrefetchMark(std::shared_ptr<AppState> state, std::string account)
        : m_state(std::move(state))
        , m_account(std::move(account))
    {
    }
    // Each mark is given back once; a copy would end the prefetch a second time, perhaps while
    // another one is running.
    PrefetchMark(const PrefetchMark&) = delete;
    PrefetchMark& operator=(const PrefetchMark&) = delete;
    ~PrefetchMark() { m_state->end_prefetch(m_account); }

private:
    std::shared_ptr<AppState> m_state;
    std::string m_account;
};

// The program's own IDLE timer. When it fires it interrupts the wait and then only waits to be
// cancelled, so the race always ends with the wait's own answer and the session stays in step.
// It never throws: the race needs one branch to succeed, also when the task is aborted.
async::Awaitable<void> own_idle_timer(Duration limit, imap::IdleInterrupt interrupt, std::shared_ptr<bool> fired)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // as_tuple hands the error over as a value instead of throwing. An error means the timer was
    // cancelled, usually because the wait got its answer first.
    if (auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); ec)
        co_return;
    *fired = true;
    // `fired` is already set at this point, so idle_until_change sees it once the interrupted wait
    // returns and does not take the interruption for a change.
    interrupt.interrupt();
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

async::Awaitable<Result<void>> sync_folder_list_locked(std::shared_ptr<AppState> state, imap::Session& session, std::string account)
{
    // `lock` keeps the mutex alive and is declared before `guard`, so that the guard is released
    // first.
    auto lock = state->account_lock(account);
    auto guard = co_await lock->lock();
    co_return co_await sync_folder_list_and_wake(std::move(state), session, std::move(account));
}

} // namespace

std::shared_ptr<AppState> app_state(const AppHandle& app)
{
    auto state = app->state();
    if (!state) {
        std::fputs("the application state is not registered\n", stderr);
        std::abort();
    }
    return state;
}

void emit_mail_changed(const AppHandle& app) { app->events().emit("mail-changed", "null"); }

async::Awaitable<Result<void>> sync_cycle(AppHandle app, imap::Session& session, std::string account, std::string folder)
{
    auto state = app_state(app);
    std::optional<db::UidRange> before;
    std::vector<db::MessageSummary> summaries;
    {
        auto lock = state->account_lock(account);
        auto guard = co_await lock->lock();
        // Has to be read before the sync, because afterwards the range would include the new
        // messages. announce_new_mail gets it as the state before this pass.
        QM_CO_TRY(before, co_await db::folder_uid_range(state->pool, account, folder));
        QM_CO_TRY_VOID(co_await sync::sync_mailbox(session, state->pool, account, folder, {&state->flag_refreshes}));
        // Read under the same lock as the sync, so that the summaries belong to this pass.
        QM_CO_TRY(summaries, co_await db::list_messages(state->pool, account, folder, kCycleSummaryLimit));
    }
    // Sent before the prefetch, so that listeners need not wait for message bodies to learn of the
    // change.
    emit_mail_changed(app);

    if (folder == "INBOX") {
        if (state->begin_prefetch(account)) {
            // Created only after begin_prefetch has said yes; otherwise its destructor would clear
            // a mark that belongs to another pass.
            PrefetchMark mark(state, account);
            QM_CO_TRY_VOID(co_await sync::prefetch_bodies(session, state->pool, account, folder, kCyclePrefetchLimit));
        }
    } else {
        QM_CO_TRY_VOID(co_await sync::prefetch_bodies(session, state->pool, account, folder, kCyclePrefetchLimit));
    }

    // The result is kept instead of returned at once, so the memory is released after a failed
    // announcement too.
    auto announced = co_await notify::announce_new_mail(app, account, folder, before, std::move(summaries));
    release_freed_memory_soon();
    co_return announced;
}

// Yields true when the time limit ended the wait and false when the server reported something.
// After an error the session may still be in IDLE, and idle_session gives it up.
async::Awaitable<Result<bool>> idle_until_change(imap::Session& session, Duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    QM_CO_TRY_VOID(co_await imap::idle_start(session));
    imap::IdleInterrupt interrupt;
    auto fired = std::make_shared<bool>(false);
    auto raced = co_await (imap::idle_wait(session, limit, interrupt) || own_idle_timer(limit, interrupt, fired));
    if (raced.index() != 0) {
        // Only an abort ends the race on the timer's side.
        co_await net::throw_if_cancelled();
        co_return std::unexpected(AppError::other("IDLE wait ended without an answer"));
    }
    QM_CO_TRY(auto event, std::move(std::get<0>(raced)));
    // Either clock may end the wait: the limit given to idle_wait, or the timer, whose
    // interruption is recognised by `fired` whatever event comes back.
    const bool timed_out = *fired || event == imap::IdleEvent::TimedOut;
    // IMAP allows no other command until IDLE has been ended with DONE, so this precedes the next
    // pass in both cases.
    QM_CO_TRY_VOID(co_await imap::idle_done(session));
    co_return timed_out;
}

// Has no successful end: the loop is left only through an error or an abort. `retry_delay` belongs
// to watch_folder and is reset from here.
async::Awaitable<Result<void>> idle_session(
    AppHandle app, std::string account, std::string folder, Duration& retry_delay, const WatchTimers& timers)
{
    auto state = app_state(app);
    const bool is_inbox = folder == "INBOX";
    QM_CO_TRY(auto session, co_await sync::session_for_account(account));
    if (timers.on_session)
        timers.on_session(*session);
    bool run_maintenance = is_inbox;
    for (;;) {
        if (run_maintenance)
            QM_CO_TRY_VOID(co_await sync_folder_list_locked(state, *session, account));
        QM_CO_TRY_VOID(co_await sync_cycle(app, *session, account, folder));
        // One finished cycle proves the connection works, so the next failure starts again at the
        // shortest delay. A session that fails earlier leaves the grown delay in place.
        retry_delay = kFirstRetryDelay;
        if (run_maintenance)
            QM_CO_TRY_VOID(co_await inbox_maintenance(app, *session, account));
        // A change the server reported while the pass ran (or that the maintenance pass's SELECT
        // found) would not be announced again in IDLE: the short pass follows at once.
        if (session->mailbox_changed(folder)) {
            // The maintenance has just run if it was due, so the repeated pass leaves it out.
            run_maintenance = false;
            continue;
        }
        QM_CO_TRY(const bool timed_out, co_await idle_until_change(*session, timers.idle_limit));
        run_maintenance = is_inbox && timed_out;
    }
}

async::Awaitable<void> watch_folder(AppHandle app, std::string account, std::string folder, WatchTimers timers)
{
    Duration retry_delay = kFirstRetryDelay;
    for (;;) {
        auto ended = co_await idle_session(app, account, folder, retry_delay, timers);
        // An aborted task unwinds here instead of reporting whatever its last operation returned.
        co_await net::throw_if_cancelled();
        if (!ended) {
            const auto& error = ended.error();
            switch (error.kind()) {
            case AppError::Kind::NeedsSetup:
                co_return;
            case AppError::Kind::Auth:
                // Each folder has its own watcher, so limiting the event to the INBOX keeps one
                // rejected login from being reported by all of them.
                if (folder == "INBOX")
                    app->events().emit("auth-failed", json::dump_compact(nlohmann::ordered_json(account)));
                co_return;
            default: {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count();
                std::cerr << "watcher of " + account + "/" + folder + ": " + app_error_display(error) + "; retrying in "
                        + std::to_string(seconds) + "s\n";
            }
            }
        }
        co_await timers.sleep(retry_delay);
        // Doubled after the wait and then capped: the delays run d, 2d, 4d and so on up to
        // kMaxRetryDelay, until idle_session resets them.
        retry_delay *= 2;
        if (retry_delay > kMaxRetryDelay)
            retry_delay = kMaxRetryDelay;
    }
}

} // namespace qm::watcher
