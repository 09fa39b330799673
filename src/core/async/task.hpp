#pragma once

#include <memory>

#include "core/async/runtime.hpp"

namespace qm::async {

// A spawned task that can be aborted and joined. Aborting delivers a terminal cancellation: the
// task's pending wait ends with operation_aborted and every later co_await throws it, so the
// coroutine unwinds and its guards (locks, marks, sessions) are released. An aborted task ends
// quietly; any other exception escaping from it ends the process.
class TaskHandle {
public:
    struct State;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    void abort() const;
    bool is_finished() const;
    // Whether the task ended because it was aborted.
    bool was_aborted() const;
    Awaitable<void> join() const;
    // For threads outside the runtime (tests, the main thread).
    void join_blocking() const;

    explicit operator bool() const { return m_state != nullptr; }

private:
    std::shared_ptr<State> m_state;
};

TaskHandle spawn(Awaitable<void> work);

} // namespace qm::async
