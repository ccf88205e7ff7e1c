// Counting of heap allocations. alloc_counter.cpp replaces the global operator new and delete
// (every form) with versions that count each allocation, so a benchmark program built with it
// sees every allocation made in the process.
#pragma once

#include <cstdint>

namespace bench {

// How many allocations the process has made so far; benchmarks take the difference over their
// loop.
std::uint64_t allocation_count();

} // namespace bench
