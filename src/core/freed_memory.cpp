#include "core/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "core/async/blocking.hpp"
#include "core/async/runtime.hpp"

namespace qm {
namespace {

constexpr auto k_delay = std::chrono::seconds(5);

std::atomic<bool> g_armed = false;

async::Awaitable<void> release_later()
{
    co_await async::sleep_for(k_delay);
    // Cleared first: work that ends while the pages are handed back arms the next release.
    g_armed = false;
    auto trim = [] { malloc_trim(0); };
    co_await async::run_blocking(std::move(trim));
}

} // namespace

void release_freed_memory_soon()
{
    if (g_armed.exchange(true))
        return;
    async::spawn_detached(release_later());
}

} // namespace qm
