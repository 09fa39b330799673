#pragma once

#include <memory>

namespace qm {

// Something that holds memory it can do without between bursts of work (a cache of pages it can
// read again, say).
class MemoryReleaser {
public:
    virtual ~MemoryReleaser() = default;
    // May run on any thread, at any time.
    virtual void release_memory() = 0;
};

// Asks `releaser` to let go of what it can before each release below, for as long as it lives.
void add_memory_releaser(std::weak_ptr<MemoryReleaser> releaser);

// Hands the heap's free pages back to the system a few seconds after a burst of work (a sync, a
// command), at most once per such delay, after the releasers let go of theirs. The allocator
// would otherwise keep what a burst freed in its arenas for the life of the program.
void release_freed_memory_soon();

// The same at once, on the calling thread.
void release_freed_memory();

// Caps the allocator at kMallocArenas arenas, unless MALLOC_ARENA_MAX says otherwise. Each thread
// that allocates would get an arena of its own (a sync's parse workers, the pools' threads), and
// the part-used pages a burst leaves in each are more than a trim can hand back; shared arenas
// reuse them. Called first thing in main, before any thread starts.
inline constexpr int kMallocArenas = 4;
void limit_malloc_arenas();

} // namespace qm
