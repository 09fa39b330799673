#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/async/blocking.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"

using namespace qm::async;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Waits (off the runtime) until `condition` holds; the tests use it to order steps across tasks.
template <class F>
void wait_until(F condition)
{
    for (int i = 0; i < 5000 && !condition(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

// True when `work` has not finished before a short timer: used to show that a wait stays blocked.
Awaitable<bool> still_blocked(Awaitable<void> work)
{
    auto winner = co_await (std::move(work) || sleep_for(50ms));
    co_return winner.index() == 1;
}

// Coroutine lambdas must not capture: the closure dies before the coroutine does. These helpers
// take what they use as parameters, which live in the coroutine frame.
Awaitable<void> lock_and_record(AsyncMutex& mutex, std::mutex& order_mutex, std::vector<int>& order, int id)
{
    auto guard = co_await mutex.lock();
    std::lock_guard lock(order_mutex);
    order.push_back(id);
}

Awaitable<void> hold_forever(AsyncMutex& mutex, Notify& never)
{
    auto guard = co_await mutex.lock();
    co_await never.wait();
}

Awaitable<void> lock_and_flag(AsyncMutex& mutex, std::atomic<bool>& flag)
{
    auto guard = co_await mutex.lock();
    flag = true;
}

template <class Waitable>
Awaitable<void> wait_and_count(Waitable& waitable, std::atomic<int>& count)
{
    co_await waitable.wait();
    ++count;
}

Awaitable<void> sleep_then_flag(std::atomic<bool>& flag)
{
    co_await sleep_for(std::chrono::hours(1));
    flag = true;
}

} // namespace

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder)
{
    AsyncMutex mutex;
    std::mutex order_mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(spawn(lock_and_record(mutex, order_mutex, order, i)));
        wait_until([&] { return mutex.waiting() == size_t(i + 1); });
    }
    // A newcomer cannot overtake the queue while the lock changes hands.
    holder->release();
    for (auto& task : tasks)
        task.join_blocking();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2, 3}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AbortReleasesAHeldLockAndDropsAQueuedWaiter)
{
    AsyncMutex mutex;
    Notify never;
    auto holder = spawn(hold_forever(mutex, never));
    wait_until([&] { return mutex.is_locked(); });

    std::atomic<bool> queued_ran = false;
    auto queued = spawn(lock_and_flag(mutex, queued_ran));
    wait_until([&] { return mutex.waiting() == 1; });

    queued.abort();
    queued.join_blocking();
    EXPECT_TRUE(queued.was_aborted());
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(mutex.waiting(), 0u);

    holder.abort();
    holder.join_blocking();
    EXPECT_TRUE(holder.was_aborted());
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(Notify, WakesCollapseIntoOnePermit)
{
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    EXPECT_FALSE(block_on(still_blocked(notify.wait()))); // the stored permit
    EXPECT_TRUE(block_on(still_blocked(notify.wait())));  // nothing more was stored

    // A waiter present takes the wake itself; no permit is left behind.
    std::atomic<int> woke = 0;
    auto waiter = spawn(wait_and_count(notify, woke));
    std::this_thread::sleep_for(20ms);
    notify.notify_one();
    waiter.join_blocking();
    EXPECT_EQ(woke, 1);
    EXPECT_TRUE(block_on(still_blocked(notify.wait())));
}

TEST(Broadcast, WakesCurrentWaitersAndStoresNothing)
{
    Broadcast broadcast;
    broadcast.notify_all();
    EXPECT_TRUE(block_on(still_blocked(broadcast.wait())));

    std::atomic<int> woken = 0;
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(spawn(wait_and_count(broadcast, woken)));
    std::this_thread::sleep_for(20ms);
    broadcast.notify_all();
    for (auto& waiter : waiters)
        waiter.join_blocking();
    EXPECT_EQ(woken, 3);
}

TEST(Broadcast, AWaitAfterACountSeesOnlyLaterNotifications)
{
    Broadcast broadcast;
    broadcast.notify_all();
    const auto before = broadcast.count();
    EXPECT_TRUE(block_on(still_blocked(broadcast.wait_after(before))));
    broadcast.notify_all(); // between taking the count and waiting: not lost
    EXPECT_FALSE(block_on(still_blocked(broadcast.wait_after(before))));
    EXPECT_TRUE(block_on(still_blocked(broadcast.wait_after(broadcast.count()))));
}

TEST(ReadyGate, OpensOnceForEarlyAndLateWaiters)
{
    ReadyGate gate;
    auto early = spawn(gate.wait_open());
    EXPECT_TRUE(block_on(still_blocked(gate.wait_open())));
    EXPECT_FALSE(gate.open());
    early.join_blocking();
    EXPECT_FALSE(early.was_aborted());
    EXPECT_FALSE(block_on(still_blocked(gate.wait_open())));
    EXPECT_TRUE(gate.open());
}

TEST(Task, AbortEndsASleepQuietlyAndJoinWaits)
{
    std::atomic<bool> finished_sleep = false;
    auto task = spawn(sleep_then_flag(finished_sleep));
    EXPECT_FALSE(task.is_finished());
    task.abort();
    block_on(task.join());
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(task.was_aborted());
    EXPECT_FALSE(finished_sleep);
}

TEST(RunBlocking, RunsOffTheRuntimeAndResumesOnTheCallersStrand)
{
    auto result = block_on([]() -> Awaitable<std::pair<bool, bool>> { // captures nothing
        auto caller = std::this_thread::get_id();
        auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
        auto executor = co_await boost::asio::this_coro::executor;
        auto strand = executor.target<boost::asio::strand<boost::asio::thread_pool::executor_type>>();
        co_return std::pair {job_thread != caller, strand && strand->running_in_this_thread()};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_TRUE(result.second);
}

TEST(OnMain, RunsOnTheThreadThatOwnsTheMainContext)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id main_id;
    std::thread main_thread([&] {
        main_id = std::this_thread::get_id();
        g_main_loop_run(loop);
    });
    wait_until([&] { return g_main_loop_is_running(loop); });
    auto ran_on = block_on(on_main([] { return std::this_thread::get_id(); }));
    EXPECT_EQ(ran_on, main_id);
    g_main_loop_quit(loop);
    main_thread.join();
    g_main_loop_unref(loop);
}

// The main thread pumping the context by hand leaves it free between two iterations: a job posted
// from elsewhere must still wait for the main thread, never run where it was posted.
TEST(OnMain, WaitsForAMainThreadThatPumpsTheContextByHand)
{
    const auto main_id = std::this_thread::get_id();
    std::atomic<int> done = 0, elsewhere = 0;
    constexpr int kJobs = 200;
    std::thread poster([&] {
        for (int i = 0; i < kJobs; ++i) {
            if (block_on(on_main([] { return std::this_thread::get_id(); })) != main_id)
                ++elsewhere;
            ++done;
        }
    });
    while (done < kJobs)
        g_main_context_iteration(nullptr, FALSE);
    poster.join();
    EXPECT_EQ(elsewhere, 0);
}

// Jobs posted one right after another, while one thread of the pool is idle, each get a thread:
// the second must not wait for the first, which here only ends once the second has run.
TEST(RunBlocking, JobsPostedTogetherDoNotWaitForEachOther)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> idle_made = false;
        post_blocking([&] { idle_made = true; });
        wait_until([&] { return idle_made.load(); });
        std::this_thread::sleep_for(2ms); // that thread is idle again

        std::atomic<bool> second_ran = false, first_done = false, second_ran_first = false;
        post_blocking([&] {
            for (int i = 0; i < 1000 && !second_ran; ++i)
                std::this_thread::sleep_for(1ms);
            second_ran_first = second_ran.load();
            first_done = true;
        });
        post_blocking([&] { second_ran = true; });
        wait_until([&] { return first_done.load(); });
        ASSERT_TRUE(second_ran_first.load()) << "round " << round << ": the second job waited for the first";
    }
}

TEST(RunBlocking, MovesAnOwningJobAndItsResult)
{
    auto text = block_on([]() -> Awaitable<std::string> {
        auto job = [owned = std::string(64, 'x')] { return owned + "!"; };
        co_return co_await run_blocking(std::move(job));
    }());
    EXPECT_EQ(text, std::string(64, 'x') + "!");
}
