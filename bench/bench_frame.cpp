// Frame composition: one display() call into the recording GL stand-in, for 1, 4 and 16 panels.
// Reports the time per frame and the heap allocations per frame (all six rows, both markers,
// frame-rate text and help overlay on). Global operator new/delete are replaced with counting
// versions (alloc_counter.cpp), so every allocation made in the process is seen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "alloc_counter.hpp"
#include "app/state.hpp"
#include "frame_state.hpp"
#include "gl_recorder.hpp"
#include "render/frame.hpp"
#include "render/rows.hpp"

namespace {

using namespace ostrel;

// The state start-up would leave for `panels` GPUs at scale 1.0, every overlay shown.
void set_up_panels(int panels) {
  bench::set_up_panels(panels);
  g_state.SHOW_HELP = true;
}

// With state.range(1) set, every panel has readings its GPU never gave (utilization, memory
// utilization and power: "N/A" rows) beside live ones.
void BM_Frame(benchmark::State &state) {
  const int panels = static_cast<int>(state.range(0));
  set_up_panels(panels);
  if (state.range(1)) {
    for (GPUSample &s : g_state.gpu_samples) {
      s.utilization.reset();
      s.memory_util.reset();
      s.power_draw.reset();
    }
  }

  // An untimed frame first: it grows the reused text buffers and the recording, so the loop
  // sees the steady state.
  glrec::clear();
  display();

  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    // Clearing the recording is O(1) and never frees its storage, so it stays in the loop.
    glrec::clear();
    display();
    benchmark::ClobberMemory();
  }
  const std::uint64_t during = bench::allocation_count() - before;

  state.counters["panels"] = panels;
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(during), benchmark::Counter::kAvgIterations);
  state.counters["gl_calls_per_frame"] = static_cast<double>(glrec::calls().size());
  reset_state();
  glrec::clear();
}

BENCHMARK(BM_Frame)
    ->ArgNames({"panels", "na_rows"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace
