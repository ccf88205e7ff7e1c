// Frame composition: one display() call into the recording GL stand-in, for 1, 4 and 16 panels.
// Reports the time per frame and the heap allocations per frame (all six rows, both markers,
// frame-rate text and help overlay on). Global operator new/delete are replaced with counting
// versions (alloc_counter.cpp), so every allocation made in the process is seen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "alloc_counter.hpp"
#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "render/frame.hpp"
#include "render/rows.hpp"

namespace {

using namespace ostrel;

// The state start-up would leave for `panels` GPUs at scale 1.0, every overlay shown.
void set_up_panels(int panels) {
  reset_state();
  RunState &st = g_state;
  st.SHOW_HELP = true;
  st.LINES_ONEBLOCK = compute_lines_oneblock();
  const PanelSizes sz = size_rule(st.LINES_ONEBLOCK, st.BASE_SCALE, panels);
  st.PER_GPU_HEIGHT = sz.per_gpu_height;
  st.WINDOW_W = sz.window_w;
  st.WINDOW_H = sz.window_h;
  for (int i = 0; i < panels; ++i) {
    NVMLReader reader(i);
    reader.name = U"NVIDIA Test Card " + std::u32string(1, U'0' + static_cast<char32_t>(i % 10));
    st.gpu_readers.push_back(std::move(reader));
    GPUSample s;
    s.utilization = 37.5 + i;
    s.memory_util = 12.0;
    s.temperature = 65.0 + i;
    s.temperature_limit = 90.0;
    s.power_draw = 180.0;
    s.power_limit = 250.0;
    s.fan_speed = 41.0;
    s.vram_used = 6.5;
    s.vram_total = 24.0;
    st.gpu_samples.push_back(s);
  }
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
