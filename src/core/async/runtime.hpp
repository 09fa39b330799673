#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::async {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// The process-wide async runtime: one thread pool for coroutines and a growing pool for blocking
// work. Created on first use; never destroyed (its threads end with the process).
asio::thread_pool& worker_pool();

// Every task runs on a strand of its own, so a task's code never runs on two threads at once and
// cancellation can be delivered in order with it.
Executor new_strand();

// Runs `job` on a thread of the blocking pool. The pool grows when every thread is busy, so a job
// that waits for a person (a dialog, a notification) never holds up another.
void post_blocking(std::move_only_function<void()> job);

// Ends the process with a message: an exception escaped from a task, which is a programming error.
[[noreturn]] void fail_fast(std::exception_ptr error, const char* where);

// Starts `work` detached. Its errors are values; an escaping exception ends the process.
void spawn_detached(Awaitable<void> work);

namespace detail {
template <class T>
Awaitable<void> fulfil(Awaitable<T> work, std::promise<T>& promise)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            promise.set_value();
        } else {
            promise.set_value(co_await std::move(work));
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}
} // namespace detail

// Runs `work` to completion from a thread that is not a runtime worker (the main thread during the
// setup step) and returns its value, blocking the calling thread meanwhile.
template <class T>
T block_on(Awaitable<T> work)
{
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(new_strand(), detail::fulfil(std::move(work), promise), [](std::exception_ptr error) {
        if (error)
            fail_fast(error, "block_on");
    });
    return future.get();
}

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

} // namespace qm::async
