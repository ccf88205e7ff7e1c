// Sampling and scheduling: one read of one GPU against the in-process NVML stand-in, the change
// test, and whole idle passes (nothing due; a poll of 1, 4 or 16 GPUs; a redraw request).
// Global operator new/delete are replaced with counting versions (alloc_counter.cpp), so each
// idle benchmark reports the heap allocations it makes per pass as allocs_per_pass; all of them
// should be 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "alloc_counter.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "gl_recorder.hpp"
#include "scheduler/idle.hpp"
#include "support/fake_nvml.hpp"
#include "support/test_env.hpp"
#include "telemetry/nvml_reader.hpp"

namespace {

using fakenvml::GIB;

// The idle benchmarks run on fake time that moves only when a benchmark moves it, so every
// pass does exactly the work it is meant to measure and never really sleeps.
double g_mono = 5000.0;
double g_wall = 1.7e9;
double fake_monotonic() {
  return g_mono;
}
double fake_wall() {
  return g_wall;
}
void no_sleep(double) {}
void discard_log(std::string_view) {}

// n GPUs with steady readings behind the stand-in, each with an attached reader, as start-up
// leaves them. Smoothing is on (the default weight).
void attach(fakenvml::FakeNvml &fake, int n) {
  ostrel::reset_state();
  fake.gpus.assign(static_cast<size_t>(n), fakenvml::FakeGpu{});
  for (fakenvml::FakeGpu &g : fake.gpus) {
    g.name = {"Fake GPU"};
    g.enforced_limit_mw = {300000};
    g.slowdown_c = {90};
    g.utilization = {fakenvml::util(60, 30)};
    g.temperature_c = {55};
    g.power_mw = {120000};
    g.fan_pct = {40};
    g.memory = {fakenvml::mem(8 * GIB, 2 * GIB)};
  }
  fake.install();
  ostrel::RunState &st = ostrel::g_state;
  st.gpu_readers.reserve(static_cast<size_t>(n));
  testenv::attach_readers(n);
}

// Runs the loop, counting the allocations made inside it only.
template <typename Body> void measure_passes(benchmark::State &state, Body body) {
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state)
    body();
  const std::uint64_t allocs = bench::allocation_count() - before;
  state.counters["allocs_per_pass"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

class IdleFixture : public benchmark::Fixture {
public:
  void SetUp(const benchmark::State &state) override {
    ostrel::set_log_sink(discard_log);
    ostrel::g_clocks = {fake_monotonic, fake_wall, no_sleep};
    glrec::clear();
    attach(fake, state.range(0));
    // One pass first, so that anything made once (the recorder's buffer) is made before
    // counting.
    ostrel::idle();
  }
  void TearDown(const benchmark::State &) override {
    fakenvml::FakeNvml::uninstall();
    ostrel::g_clocks = ostrel::real_clocks();
    ostrel::reset_state();
    ostrel::set_log_sink(nullptr);
    glrec::clear();
  }
  fakenvml::FakeNvml fake{0};
};

// With state.range(0) set, the GPU gives no utilization and no power (a MIG parent, a GPU
// without a power sensor), and those metrics stay absent read after read.
void BM_Read(benchmark::State &state) {
  ostrel::set_log_sink(discard_log);
  fakenvml::FakeNvml fake{0};
  attach(fake, 1);
  if (state.range(0)) {
    fake.gpus[0].utilization = {fakenvml::fail(NVML_ERROR_NOT_SUPPORTED)};
    fake.gpus[0].power_mw = {fakenvml::fail(NVML_ERROR_NOT_SUPPORTED)};
  }
  ostrel::NVMLReader &reader = ostrel::g_state.gpu_readers[0];
  ostrel::GPUSample s = ostrel::g_state.gpu_samples[0];
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    s = reader.read(0.33, s);
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs_per_read"] = benchmark::Counter(
      static_cast<double>(bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
  ostrel::reset_state();
  ostrel::set_log_sink(nullptr);
}
BENCHMARK(BM_Read)->ArgName("not_supported")->Arg(0)->Arg(1);

// The costliest outcome: no row differs, so all seven rows are tested.
void BM_SignificantChange(benchmark::State &state) {
  ostrel::GPUSample a;
  a.utilization = 50.0;
  a.fan_speed = 40.0;
  a.vram_used = 2.0;
  ostrel::GPUSample b = a;
  b.vram_used = 2.03125;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(ostrel::significant_change(a, b));
  }
}
BENCHMARK(BM_SignificantChange);

// Neither a poll nor a frame decision is due: the pass reads the clock and sleeps.
BENCHMARK_DEFINE_F(IdleFixture, BM_IdlePassNothingDue)(benchmark::State &state) {
  ostrel::RunState &st = ostrel::g_state;
  st._last_poll = st._last_frame = g_mono;
  measure_passes(state, [] { ostrel::idle(); });
}
BENCHMARK_REGISTER_F(IdleFixture, BM_IdlePassNothingDue)->Arg(4);

// A poll of every GPU and no frame decision.
BENCHMARK_DEFINE_F(IdleFixture, BM_IdlePassPoll)(benchmark::State &state) {
  ostrel::RunState &st = ostrel::g_state;
  measure_passes(state, [&] {
    g_mono += 1.5 * st.POLL_INTERVAL; // clearly due, whatever the rounding of the sum
    st._last_frame = g_mono;
    ostrel::idle();
  });
  if (fake.calls.utilization < static_cast<int>(state.iterations() * state.range(0)))
    state.SkipWithError("a pass did not poll every GPU");
}
BENCHMARK_REGISTER_F(IdleFixture, BM_IdlePassPoll)->Arg(1)->Arg(4)->Arg(16);

// A frame decision that finds a change: a redraw request and fresh copies of all samples.
BENCHMARK_DEFINE_F(IdleFixture, BM_IdlePassRedraw)(benchmark::State &state) {
  ostrel::RunState &st = ostrel::g_state;
  bool high = false;
  measure_passes(state, [&] {
    glrec::clear(); // keeps the recorder within the buffer it has already made
    g_mono += 1.5 / st.TARGET_FPS;
    st._last_poll = g_mono;
    st.gpu_samples[0].utilization = (high = !high) ? 90.0 : 10.0;
    ostrel::idle();
    if (glrec::glut().redisplays != 1)
      state.SkipWithError("the pass did not request a redraw");
  });
}
BENCHMARK_REGISTER_F(IdleFixture, BM_IdlePassRedraw)->Arg(4);

} // namespace
