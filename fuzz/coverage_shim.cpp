// Coverage feedback for libFuzzer's engine from code compiled by g++.
//
// g++ offers -fsanitize-coverage=trace-pc (one call per basic block) and trace-cmp, but not the
// inline 8-bit counters that the current libFuzzer reads, and libFuzzer refuses trace-pc calls.
// The fuzz targets are linked with --wrap=__sanitizer_cov_trace_pc so that those calls land here:
// each one bumps a counter chosen by the pair (previous block, this block), which libFuzzer sees
// as one module of inline counters. The comparison hooks (trace-cmp) go to libFuzzer unchanged.
//
// This file itself is compiled without coverage or sanitizer instrumentation.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr unsigned kSlotBits = 18;
constexpr std::size_t kSlots = std::size_t {1} << kSlotBits;

alignas(64) std::uint8_t counters[kSlots];
// libFuzzer expects one (pc, flags) pair per counter; it only counts them, so the slot number
// stands in for the address. Flags 0: no slot claims to be a function entry.
alignas(64) std::uintptr_t pc_table[2 * kSlots];

thread_local std::uintptr_t previous_block = 0;

struct Registration {
    Registration()
    {
        for (std::size_t i = 0; i < kSlots; ++i)
            pc_table[2 * i] = i + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
        __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
    }
};

// Before any instrumented code of the program runs, and before libFuzzer's main.
__attribute__((init_priority(101))) Registration registration;

} // namespace

extern "C" __attribute__((visibility("default"))) void __wrap___sanitizer_cov_trace_pc()
{
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits);
    ++counters[(block ^ previous_block) & (kSlots - 1)];
    previous_block = block >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) { }
extern "C" void __sanitizer_cov_trace_cmpd(double, double) { }
