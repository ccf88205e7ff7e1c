#include "input/keyboard.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "render/rows.hpp"
#include "render/window.hpp"

namespace ostrel {

namespace {

constexpr std::array<std::optional<double>, 4> PRESETS = {std::nullopt, 0.15, 0.33, 0.66};
constexpr double NOT_A_PRESET_TAKES = 0.33;
constexpr double BRACKET_FROM_OFF = 0.1;
constexpr double BRACKET_STEP = 0.05;
constexpr double LOWEST = 0.0;
constexpr double HIGHEST = 0.99;

void log_alpha() {
  logf(LogLevel::INFO, "Smoothing alpha set to: %s", format_alpha(g_state.SMOOTH_ALPHA).c_str());
}

void cycle_presets() {
  std::optional<double> &a = g_state.SMOOTH_ALPHA;
  // Exact comparison: a weight reached by steps that is not exactly a preset is no preset.
  const auto it = std::find(PRESETS.begin(), PRESETS.end(), a);
  if (it == PRESETS.end()) {
    a = NOT_A_PRESET_TAKES;
  } else {
    a = *(std::next(it) == PRESETS.end() ? PRESETS.begin() : std::next(it));
  }
  log_alpha();
}

void step_alpha(double direction) {
  std::optional<double> &a = g_state.SMOOTH_ALPHA;
  if (!a) {
    a = BRACKET_FROM_OFF;
  } else if (direction < 0) {
    a = std::max(LOWEST, *a - BRACKET_STEP);
  } else {
    a = std::min(HIGHEST, *a + BRACKET_STEP);
  }
  log_alpha();
}

} // namespace

std::string format_alpha(std::optional<double> alpha) {
  if (!alpha)
    return "off";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", *alpha);
  return buf;
}

void keyboard(unsigned char key, int, int) {
  RunState &st = g_state;
  switch (key) {
  case 27:
  case 'q':
  case 'Q':
    shutdown();
    break;
  case 'h':
  case 'H':
    st.SHOW_HELP = !st.SHOW_HELP;
    window::request_redraw();
    break;
  case 'f':
  case 'F':
    st.SHOW_FPS = !st.SHOW_FPS;
    window::request_redraw();
    break;
  case 'b':
  case 'B':
    // Only the row list changes: panel height and window size depend on row 0 alone.
    st.SHOW_EXTRA = !st.SHOW_EXTRA;
    st.LINES_ONEBLOCK = compute_lines_oneblock();
    window::request_redraw();
    break;
  case 'c':
  case 'C':
    st.CURSOR_VISIBLE = !st.CURSOR_VISIBLE;
    window::show_cursor(st.CURSOR_VISIBLE);
    break;
  case 's':
  case 'S':
    cycle_presets();
    break;
  case '[':
    step_alpha(-1);
    break;
  case ']':
    step_alpha(+1);
    break;
  default:
    break;
  }
}

} // namespace ostrel
