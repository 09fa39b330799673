#pragma once

namespace qm {

// Hands the heap's free pages back to the system a few seconds after a burst of work (a sync, a
// command), at most once per such delay. The allocator keeps what a burst freed in the arenas of
// the threads that freed it, where nothing else reuses it, for the life of the program.
void release_freed_memory_soon();

} // namespace qm
