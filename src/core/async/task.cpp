/*
 * Starts a coroutine on a strand of its own and shares one State between the handles and the
 * completion handler, so dropping every handle neither stops the task nor frees its state. The
 * handler judges how the task ended, publishes that under the mutex and then wakes both kinds of
 * joiner. A handle without a state counts as finished, and aborting or joining it does nothing.
 */
#include "core/async/task.hpp"

#include <condition_variable>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/waiters.hpp"

namespace qm::async {

struct TaskHandle::State {
    Executor strand;
    asio::cancellation_signal signal;
    std::mutex mutex;
    std::condition_variable finished_cv;
    detail::WaiterQueue joiners;
    bool abort_requested = false;
    bool finished = false;
    bool aborted = false;
};

namespace {

bool is_abort(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace

TaskHandle spawn(Awaitable<void> work)
{
    auto state = std::make_shared<TaskHandle::State>();
    state->strand = new_strand();
    asio::co_spawn(state->strand, std::move(work),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
            detail::WaiterQueue joiners;
            {
                std::lock_guard lock(state->mutex);
                // Both conditions must hold: operation_aborted without a request ends the process,
                // and so does a different exception after one.
                if (error && !(state->abort_requested && is_abort(error)))
                    fail_fast(error, "task");
                state->finished = true;
                // An error that gets this far is a requested abort. A task that returns normally
                // despite a request counts as not aborted.
                state->aborted = error != nullptr;
                joiners.swap(state->joiners);
                for (auto& joiner : joiners)
                    joiner->done = true;
            }
            state->finished_cv.notify_all();
            for (auto& joiner : joiners)
                joiner->complete({});
        }));
    return TaskHandle(std::move(state));
}

void TaskHandle::abort() const
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->finished)
            return;
        // Recorded before the signal is posted; otherwise the task could unwind first and its
        // operation_aborted would be taken for an unexpected error.
        m_state->abort_requested = true;
    }
    // The signal belongs to the task's strand; emitting there keeps it ordered with the task.
    asio::post(m_state->strand, [state = m_state] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

bool TaskHandle::was_aborted() const
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->aborted;
}

Awaitable<void> TaskHandle::join() const
{
    if (!m_state)
        co_return;
    // This copy lives in the coroutine frame and keeps the mutex and queue alive while suspended,
    // even if the handle is destroyed or reassigned meanwhile.
    auto state = m_state;
    co_await detail::suspend(state->mutex, state->joiners, [&state] { return state->finished; });
}

void TaskHandle::join_blocking() const
{
    if (!m_state)
        return;
    std::unique_lock lock(m_state->mutex);
    // The predicate lets a task that finished before this call return at once and absorbs spurious
    // wakeups.
    m_state->finished_cv.wait(lock, [this] { return m_state->finished; });
}

} // namespace qm::async
