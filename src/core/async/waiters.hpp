#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/runtime.hpp"

namespace qm::async::detail {

// One suspended coroutine, completed exactly once: by whoever wakes it, or by cancellation.
// `done` is guarded by the mutex of the queue the waiter sits in.
struct Waiter {
    bool done = false;
    virtual void complete(boost::system::error_code ec) = 0;
    virtual ~Waiter() = default;
};

using WaiterQueue = std::list<std::shared_ptr<Waiter>>;

template <class Handler>
struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler&& h)
        : handler(std::move(h))
    {
    }

    void complete(boost::system::error_code ec) override
    {
        auto executor = asio::get_associated_executor(handler);
        // Clearing the slot on the handler's own executor keeps it ordered with a cancellation
        // that the task handle posts there.
        asio::post(executor, [h = std::move(handler), ec]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    Handler handler;
};

// Removes `waiter` from `queue` and marks it done; the caller holds the queue's mutex.
inline void take(WaiterQueue& queue, const std::shared_ptr<Waiter>& waiter)
{
    waiter->done = true;
    queue.erase(std::find(queue.begin(), queue.end(), waiter));
}

// Pops the first waiter, marked done; the caller holds the queue's mutex and completes it after
// releasing the mutex.
inline std::shared_ptr<Waiter> pop_front(WaiterQueue& queue)
{
    auto waiter = std::move(queue.front());
    queue.pop_front();
    waiter->done = true;
    return waiter;
}

// Suspends the calling coroutine until woken, unless `ready_now()` (run under `mutex`) says it
// may go on at once. With `cancellable`, a cancellation of the task removes the waiter and throws
// operation_aborted from the co_await.
template <class ReadyNow>
Awaitable<void> suspend(std::mutex& mutex, WaiterQueue& queue, ReadyNow ready_now, bool cancellable = true)
{
    auto initiation = [&mutex, &queue, &ready_now, cancellable](auto handler) {
        using H = decltype(handler);
        std::unique_lock lock(mutex);
        if (ready_now()) {
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code {}); });
            return;
        }
        auto waiter = std::make_shared<HandlerWaiter<H>>(std::move(handler));
        queue.push_back(waiter);
        auto slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (cancellable && slot.is_connected()) {
            slot.assign([&mutex, &queue, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                std::unique_lock lock(mutex);
                auto waiter = weak.lock();
                if (!waiter || waiter->done)
                    return;
                take(queue, waiter);
                lock.unlock();
                waiter->complete(asio::error::operation_aborted);
            });
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

} // namespace qm::async::detail
