#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include <glib.h>

#include "core/async/waiters.hpp"

namespace qm::async {
namespace detail {

template <class R>
struct ResultCell {
    std::mutex mutex;
    WaiterQueue waiters;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;

    template <class F>
    void run(F& fn)
    {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                value.emplace(true);
            } else {
                value.emplace(fn());
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex);
            done = true;
            if (!waiters.empty())
                waiter = pop_front(waiters);
        }
        if (waiter)
            waiter->complete({});
    }

    Awaitable<R> wait()
    {
        // Not cancellable: the job may use what the caller owns, so the caller stays until it ends.
        co_await suspend(mutex, waiters, [this] { return done; }, false);
        if (error)
            fail_fast(error, "blocking job");
        if constexpr (!std::is_void_v<R>)
            co_return std::move(*value);
    }
};

} // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// An aborted caller still waits for `fn` to finish and unwinds at its next suspension point.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn)
{
    using R = std::invoke_result_t<F&>;
    auto cell = std::make_shared<detail::ResultCell<R>>();
    post_blocking([cell, fn = std::move(fn)]() mutable { cell->run(fn); });
    co_return co_await cell->wait();
}

// Runs `fn` on the GLib main thread (directly when the caller is that thread) and resumes the
// caller with the result.
template <class F>
Awaitable<std::invoke_result_t<F&>> on_main(F fn)
{
    using R = std::invoke_result_t<F&>;
    struct Job {
        std::shared_ptr<detail::ResultCell<R>> cell;
        F fn;
    };
    auto cell = std::make_shared<detail::ResultCell<R>>();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->cell->run(job->fn);
            return G_SOURCE_REMOVE;
        },
        new Job {cell, std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
    co_return co_await cell->wait();
}

} // namespace qm::async
