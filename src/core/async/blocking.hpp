#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <glib.h>

#include "core/async/main_thread.hpp"
#include "core/async/runtime.hpp"

namespace qm::async {
namespace detail {

template <class R>
struct CompletionOf {
    using type = void(R);
};
template <>
struct CompletionOf<void> {
    using type = void();
};

// Runs `fn` and hands its result to `handler` on the handler's own executor.
template <class F, class Handler>
void run_and_complete(F& fn, Handler handler)
{
    using R = std::invoke_result_t<F&>;
    auto executor = asio::get_associated_executor(handler);
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
        } else {
            asio::post(executor, [h = std::move(handler), r = fn()]() mutable { std::move(h)(std::move(r)); });
        }
    } catch (...) {
        fail_fast(std::current_exception(), "blocking job");
    }
}

} // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Not cancellable: `fn` may use what the caller owns, so an aborted caller waits for it to end and
// unwinds at its next suspension point.
//
// g++ 12 destroys twice a lambda or aggregate temporary with a non-trivial destructor that stands
// inside a co_await expression. Name such a callable first:
//     auto job = [owned = std::move(text)] { ... };
//     co_await run_blocking(std::move(job));
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn)
{
    using Signature = typename detail::CompletionOf<std::invoke_result_t<F&>>::type;
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [](auto handler, F fn) {
            post_blocking([fn = std::move(fn), handler = std::move(handler)]() mutable {
                detail::run_and_complete(fn, std::move(handler));
            });
        },
        asio::use_awaitable, std::move(fn));
}

// Runs `fn` on the GLib main thread (directly when the caller is that thread) and resumes the
// caller with the result.
template <class F>
Awaitable<std::invoke_result_t<F&>> on_main(F fn)
{
    using Signature = typename detail::CompletionOf<std::invoke_result_t<F&>>::type;
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [](auto handler, F fn) {
            using Job = std::pair<F, decltype(handler)>;
            invoke_on_main(
                [](gpointer data) -> gboolean {
                    auto* job = static_cast<Job*>(data);
                    detail::run_and_complete(job->first, std::move(job->second));
                    return G_SOURCE_REMOVE;
                },
                new Job(std::move(fn), std::move(handler)), [](gpointer data) { delete static_cast<Job*>(data); });
        },
        asio::use_awaitable, std::move(fn));
}

} // namespace qm::async
