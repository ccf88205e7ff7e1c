// The metric rows of a panel: labels, positions, colours, value texts, fill fractions, the
// temperature ramp and the size rule. Pure computations; nothing here draws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"

namespace ostrel {

inline constexpr std::string_view LABEL_UTIL = "GPU Utilization";
inline constexpr std::string_view LABEL_TEMP = "GPU Temperature";
inline constexpr std::string_view LABEL_POWER = "GPU Power Draw";
inline constexpr std::string_view LABEL_MEM_UTIL = "Memory Utilization";
inline constexpr std::string_view LABEL_FAN = "Fan Speed";
inline constexpr std::string_view LABEL_VRAM = "VRAM Usage";

// A pixel count from a scaled double, truncated toward zero.
int trunc_px(double v);

std::vector<Row> _base_lines();
std::vector<Row> _extra_lines(int start_y);
std::vector<Row> compute_lines_oneblock();

// The value text of a row; the `into` form reuses the caller's buffer.
std::u32string value_for(std::string_view label, const GPUSample &s);
void value_for_into(std::string_view label, const GPUSample &s, std::u32string &out);
double frac_for(std::string_view label, const GPUSample &s);
std::string human_gib(double v);
Color temp_color(double frac);

struct PanelSizes {
  int per_gpu_height;
  int window_w;
  int window_h;
};
// Panel height and window size from the row list, the scale and the number of panels.
PanelSizes size_rule(const std::vector<Row> &rows, double scale, int panels);

} // namespace ostrel
