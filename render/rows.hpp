// The metric rows of a panel: labels, positions, colours, value texts, fill fractions, the
// temperature ramp and the size rule. Pure computations; nothing here draws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "render/color.hpp"
#include "telemetry/gpu_sample.hpp"

namespace ostrel {

// The window of one panel at scale 1.0.
inline constexpr int DEFAULT_WINDOW_W = 600;
inline constexpr int DEFAULT_WINDOW_H = 260;

// One metric row of a panel: its label (also the key for value text, fraction and special
// drawing), its baseline in whole pixels from the panel's bottom, and its colour.
struct Row {
  std::string_view label;
  int y;
  Color color;
};

inline constexpr std::string_view LABEL_UTIL = "GPU Utilization";
inline constexpr std::string_view LABEL_TEMP = "GPU Temperature";
inline constexpr std::string_view LABEL_POWER = "GPU Power Draw";
inline constexpr std::string_view LABEL_MEM_UTIL = "Memory Utilization";
inline constexpr std::string_view LABEL_FAN = "Fan Speed";
inline constexpr std::string_view LABEL_VRAM = "VRAM Usage";

// Appends ASCII text as code points, reusing the buffer (no allocation once it has grown).
void append_ascii(std::u32string &out, std::string_view text);

// A pixel count from a scaled double, truncated toward zero.
int trunc_px(double v);

std::vector<Row> _base_lines();
std::vector<Row> _extra_lines(int start_y);
std::vector<Row> compute_lines_oneblock();

// How a panel shows its GPU: its readings, or a word in every bar while they are not read:
// "paused" (NVML closed so that the GPU can power off; still powered), "asleep" (powered
// off), "waking" (powering on), "lost" (NVML reports the GPU lost, or it was not found again
// after NVML was reopened).
enum class PanelLook { live, paused, asleep, waking, lost };
std::u32string_view look_word(PanelLook look);
// A look of a GPU that is not being read at all (not only let go): its status and readings say
// nothing about whether it is in use, so it never keeps NVML open nor the other GPUs awake.
inline bool unreadable_look(PanelLook look) {
  return look == PanelLook::lost;
}

// The value text of a row, written over what `out` held (the buffer is reused frame to frame).
void value_for_into(std::string_view label, const GPUSample &s, std::u32string &out);
double frac_for(std::string_view label, const GPUSample &s);
Color temp_color(double frac);

// X cannot make a window side longer than this (sizes are 16-bit and wrap beyond).
inline constexpr int MAX_WINDOW_SIDE = 32767;
// The smallest scale the command line allows.
inline constexpr double MIN_SCALE = 0.5;

struct PanelSizes {
  int per_gpu_height;
  int window_w;
  int window_h;
  // The panels need a side longer than MAX_WINDOW_SIDE: the window stops there and the
  // panels beyond its top are cut off.
  bool cut;
};
// Panel height and window size from the row list, the scale and the number of panels; neither
// side of the window is longer than MAX_WINDOW_SIDE.
PanelSizes size_rule(const std::vector<Row> &rows, double scale, int panels);

// The scale itself when the window for `panels` panels fits in MAX_WINDOW_SIDE on both sides,
// otherwise the largest scale of at most six significant digits that does (what "%g" prints),
// but never less than MIN_SCALE: from 274 panels on not even that fits, and the window is cut.
double fit_scale(double scale, int panels);

} // namespace ostrel
