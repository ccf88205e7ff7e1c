// The GPU selection grammar with ranges whose end is written with 1, 20 and 1000 digits. A
// range is walked only over its overlap with 0..count-1, so the time must follow the count and
// the length of the text (every character is read once), not the size of the number written.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/cli.hpp"

namespace {

struct Shape {
  const char *label;
  std::string text;
};

const Shape &shape(int64_t i) {
  static const Shape shapes[] = {
      {"0-3", "0-3"},
      {"0-<20 nines>", "0-" + std::string(20, '9')},
      {"0-<1000 digits>", "0-" + std::string(1000, '9')},
      // As long as the previous text but naming 3: separates text length from number size.
      {"0-<999 zeros>3", "0-" + std::string(999, '0') + "3"},
  };
  return shapes[i];
}

void BM_ParseGpuSelection(benchmark::State &state) {
  const Shape &s = shape(state.range(0));
  const int count = static_cast<int>(state.range(1));
  size_t result_size = 0;
  for (auto _ : state) {
    const std::vector<int> got = ostrel::parse_gpu_selection(s.text, count);
    result_size = got.size();
    benchmark::DoNotOptimize(got.data());
  }
  state.SetLabel(s.label);
  state.counters["result_size"] = static_cast<double>(result_size);
  state.counters["text_bytes"] = static_cast<double>(s.text.size());
}

BENCHMARK(BM_ParseGpuSelection)->ArgNames({"shape", "count"})->ArgsProduct({{0, 1, 2, 3}, {4, 64}});

} // namespace
