#include "core/async/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

namespace qm::async {
namespace {

// Threads are made when every existing one is busy and leave after a while without work. A job
// that wakes an idle thread claims it at once: two jobs posted before that thread has woken must
// not both count on it, or the second waits behind the first however long that one runs.
class BlockingPool {
public:
    void post(std::move_only_function<void()> job)
    {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_idle > 0) {
            --m_idle;
            ++m_wakeups;
            m_wake.notify_one();
            return;
        }
        ++m_threads;
        lock.unlock();
        std::thread([this] { run(); }).detach();
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (m_jobs.empty()) {
                ++m_idle;
                if (!m_wake.wait_for(lock, kIdleLife, [this] { return m_wakeups > 0; })) {
                    --m_idle;
                    --m_threads;
                    return;
                }
                // The poster took this thread off the idle count; a busy thread may have taken
                // the job meanwhile, and then this one waits again.
                --m_wakeups;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    static constexpr auto kIdleLife = std::chrono::seconds(10);
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    size_t m_idle = 0;
    size_t m_wakeups = 0;
    size_t m_threads = 0;
};

BlockingPool& blocking_pool()
{
    static auto* pool = new BlockingPool;
    return *pool;
}

} // namespace

asio::thread_pool& worker_pool()
{
    static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

Executor new_strand() { return asio::make_strand(worker_pool().get_executor()); }

void post_blocking(std::move_only_function<void()> job) { blocking_pool().post(std::move(job)); }

void fail_fast(std::exception_ptr error, const char* where)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: unexpected exception: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected exception\n", where);
    }
    std::fflush(stderr);
    std::abort();
}

void spawn_detached(Awaitable<void> work)
{
    asio::co_spawn(new_strand(), std::move(work), [](std::exception_ptr error) {
        if (error)
            fail_fast(error, "background task");
    });
}

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace qm::async
