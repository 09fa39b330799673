/*
 * Returns unused heap memory to the system after bursts of work. The first request sets an atomic
 * flag and spawns a delayed release, and further requests do nothing until that flag is cleared. A
 * release first asks the registered holders to let go and then trims the heap, so that what they
 * free can go back too.
 */
#include "core/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/async/blocking.hpp"
#include "core/async/runtime.hpp"

namespace qm {
namespace {

constexpr auto k_delay = std::chrono::seconds(5);

std::atomic<bool> g_armed = false;

struct Releasers {
    std::mutex mutex;
    std::vector<std::weak_ptr<MemoryReleaser>> list;
};

// Never destroyed: a delayed release may still run on a worker while the program exits.
Releasers& releasers()
{
    static auto* releasers = new Releasers;
    return *releasers;
}

} // namespace

void release_freed_memory()
{
    auto& registered = releasers();
    // Strong references are collected under the lock and used after it. That keeps each releaser
    // alive during its call and lets release_memory register another one without a deadlock.
    std::vector<std::shared_ptr<MemoryReleaser>> alive;
    {
        std::lock_guard lock(registered.mutex);
        std::erase_if(registered.list, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : registered.list)
            if (auto releaser = weak.lock())
                alive.push_back(std::move(releaser));
    }
    for (const auto& releaser : alive)
        releaser->release_memory();
    malloc_trim(0);
}

namespace {

async::Awaitable<void> release_later()
{
    co_await async::sleep_for(k_delay);
    // Cleared first: work that ends while the pages are handed back arms the next release.
    g_armed = false;
    auto release = [] { release_freed_memory(); };
    co_await async::run_blocking(std::move(release));
}

} // namespace

void limit_malloc_arenas()
{
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, kMallocArenas);
}

void add_memory_releaser(std::weak_ptr<MemoryReleaser> releaser)
{
    auto& registered = releasers();
    std::lock_guard lock(registered.mutex);
    // Expired entries are dropped here too, so the list does not grow with dead ones when no
    // release runs.
    std::erase_if(registered.list, [](const auto& weak) { return weak.expired(); });
    registered.list.push_back(std::move(releaser));
}

void release_freed_memory_soon()
{
    // The exchange returns the old value, so of several simultaneous callers just one spawns the
    // coroutine.
    if (g_armed.exchange(true))
        return;
    async::spawn_detached(release_later());
}

} // namespace qm
