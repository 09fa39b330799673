/*
 * Checks the state shared across the app without using its cache: a lock per account address, a
 * set of running prefetches, and a set of stale accounts with a wake-up signal. Each test builds a
 * fresh state, so marks and locks do not carry over between tests.
 */
#include <gtest/gtest.h>

#include "core/async/task.hpp"
#include "db/pool.hpp"
#include "state/app_state.hpp"
#include "support/env.hpp"

using namespace qm::async;

namespace {

// The state needs a cache pool; these tests never touch it.
struct AppState : qm::AppState {
    AppState()
        : qm::AppState(open_pool())
    {
    }
    // Static because it runs while the base is still being constructed.
    static qm::db::Pool open_pool()
    {
        // One directory serves the whole run; being static, it outlives each test's state and the
        // pool inside it.
        static qm::test::TempDir dir;
        auto pool = qm::db::Pool::open(dir.path() / "cache.sqlite");
        if (!pool)
            throw std::runtime_error(pool.error().text());
        return std::move(*pool);
    }
};

} // namespace

TEST(AppState, AccountLocksAreKeptPerExactAddress)
{
    AppState state;
    auto a = state.account_lock("Ann@example.org");
    EXPECT_EQ(a, state.account_lock("Ann@example.org"));
    EXPECT_NE(a, state.account_lock("ann@example.org"));

    // The guard must stay alive through the next checks, or the lock would be free again.
    auto held = a->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(state.account_lock("Ann@example.org")->try_lock());
    EXPECT_TRUE(state.account_lock("ann@example.org")->try_lock());
}

TEST(AppState, PrefetchMarkIsATestAndSet)
{
    AppState state;
    EXPECT_TRUE(state.begin_prefetch("a@x"));
    EXPECT_FALSE(state.begin_prefetch("a@x"));
    EXPECT_TRUE(state.begin_prefetch("b@x"));
    state.end_prefetch("a@x");
    // Ending a prefetch that was never begun must do no harm.
    state.end_prefetch("never@x");
    EXPECT_TRUE(state.begin_prefetch("a@x"));
}

TEST(AppState, StaleMarksAreTakenWholeAndWakeTheSupervisorOnce)
{
    AppState state;
    EXPECT_TRUE(state.take_stale().empty());
    state.mark_stale("a@x");
    state.mark_stale("a@x");
    state.mark_stale("b@x");
    EXPECT_EQ(state.take_stale(), (std::unordered_set<std::string> {"a@x", "b@x"}));
    EXPECT_TRUE(state.take_stale().empty());

    // Three wakes while nobody waited: the next wait returns at once, the one after blocks.
    block_on(state.watchers_changed.wait());
    // If the three earlier marks had queued three wakes, this wait could end before the new mark.
    auto blocked = spawn(state.watchers_changed.wait());
    state.mark_stale("c@x");
    blocked.join_blocking();
    EXPECT_FALSE(blocked.was_aborted());
}
