// The run state start-up would leave for `panels` GPUs with live readings at scale 1.0, for the
// frame benchmarks: every row and marker drawn, the readings the same from run to run.
#pragma once

#include <string>
#include <utility>

#include "app/state.hpp"
#include "render/rows.hpp"

namespace bench {

inline void set_up_panels(int panels, int display_scale = 1) {
  using namespace ostrel;
  reset_state();
  RunState &st = g_state;
  st.DISPLAY_SCALE = display_scale;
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

} // namespace bench
