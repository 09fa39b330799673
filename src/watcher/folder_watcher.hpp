#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "imap/session.hpp"
#include "state/application.hpp"

namespace qm::watcher {

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kFirstRetryDelay {5};
inline constexpr std::chrono::seconds kMaxRetryDelay {300};
// The IMAP client's wait limit and the program's own IDLE timer alike.
inline constexpr std::chrono::seconds kIdleLimit {300};
inline constexpr std::uint32_t kCycleSummaryLimit = 500;
inline constexpr std::uint32_t kCyclePrefetchLimit = 50;

// The watcher's timers, replaceable so that tests need not wait minutes.
struct WatchTimers {
    // The sleep between sessions.
    std::function<async::Awaitable<void>(Duration)> sleep = async::sleep_for;
    Duration idle_limit = kIdleLimit;
    // Given each new session before its first command; tests set a trace there.
    std::function<void(imap::Session&)> on_session = {};
};

// The registered state; its absence is a programming error that ends the process.
std::shared_ptr<AppState> app_state(const AppHandle& app);

// "mail-changed" with payload null; a failure to emit is ignored.
void emit_mail_changed(const AppHandle& app);

// The body of a watcher task: sessions one after the other, with a growing delay between failed
// ones. Ends only when the account is not set up or its login is rejected (an INBOX watcher then
// emits "auth-failed"); otherwise it runs until its task is aborted.
async::Awaitable<void> watch_folder(AppHandle app, std::string account, std::string folder, WatchTimers timers = {});

// One IMAP session on the folder: passes separated by IDLE, until the first error, which it
// returns. Every completed cycle sets `retry_delay` back to the first delay. An INBOX session makes
// a full pass (folder list, cycle, maintenance) at its start and after an IDLE that reached its
// limit, and a short pass (the cycle) after an IDLE that the server ended with new data. When the
// session saw a change of the folder after the pass's SELECT, the short pass follows at once
// instead of IDLE.
async::Awaitable<Result<void>> idle_session(
    AppHandle app, std::string account, std::string folder, Duration& retry_delay, const WatchTimers& timers);

// Brings the folder's cache up to date under the account's lock, emits "mail-changed",
// downloads bodies ahead of time (for INBOX only while no other INBOX prefetch of the account
// runs) and announces new mail.
async::Awaitable<Result<void>> sync_cycle(AppHandle app, imap::Session& session, std::string account, std::string folder);

// IDLE until the server reports a change of the mailbox or `limit` passes, whichever the client's
// wait limit or the program's own timer sees first; true when it ended on the limit.
async::Awaitable<Result<bool>> idle_until_change(imap::Session& session, Duration limit);

} // namespace qm::watcher
