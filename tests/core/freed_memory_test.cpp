#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/freed_memory.hpp"
#include "support/env.hpp"

namespace qm {
namespace {

class CountingReleaser : public MemoryReleaser {
public:
    void release_memory() override { ++released; }
    std::atomic<int> released = 0;
};

// A delayed release may still be running on a worker when the program quits: what it reads must
// outlive the exit's destructors (the sanitizer build reports the read otherwise).
TEST(FreedMemory, AReleaseOnAnotherThreadSurvivesTheProgramsExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A report that names its functions waits on the loader's lock, which the sanitizer's leak
    // check at exit holds while it waits on the reporting thread: the child's report gives
    // addresses only.
    const char* options = std::getenv("ASAN_OPTIONS");
    test::ScopedEnv env;
    env.set("ASAN_OPTIONS", std::string(options ? options : "") + ":symbolize=0");
    EXPECT_EXIT(
        {
            auto releaser = std::make_shared<CountingReleaser>();
            add_memory_releaser(releaser);
            std::thread([] {
                for (;;)
                    release_freed_memory();
            }).detach();
            while (releaser->released < 10)
                std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qm
