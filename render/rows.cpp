#include "render/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/state.hpp"
#include "render/primitives.hpp"

namespace ostrel {

namespace {

// Wide enough for any double in fixed notation (about 310 characters at most).
constexpr size_t NUM_BUF = 400;

// F5.1: one decimal, right-aligned in five characters, widened rather than cut.
void append_f51(std::u32string &out, double v) {
  char buf[NUM_BUF];
  std::snprintf(buf, sizeof buf, "%5.1f", v);
  append_ascii(out, buf);
}

// A metric the GPU has never given reads "N/A", never a number.
void append_f51_or_na(std::u32string &out, const std::optional<double> &v,
                      std::u32string_view unit) {
  if (!v) {
    append_ascii(out, "N/A");
    return;
  }
  append_f51(out, *v);
  out += unit;
}

void append_gib(std::u32string &out, double v) {
  char buf[NUM_BUF];
  std::snprintf(buf, sizeof buf, "%.2f GiB", v);
  append_ascii(out, buf);
}

} // namespace

void append_ascii(std::u32string &out, std::string_view text) {
  // One character at a time: appending the char range builds a temporary string first.
  for (const char c : text)
    out.push_back(static_cast<unsigned char>(c));
}

int trunc_px(double v) {
  // Guards the conversion: a scale far beyond any screen must not overflow an int.
  constexpr double LIMIT = 1e9;
  if (!(v > -LIMIT))
    return static_cast<int>(-LIMIT);
  if (!(v < LIMIT))
    return static_cast<int>(LIMIT);
  return static_cast<int>(v);
}

namespace {

std::vector<Row> base_lines_at(double scale) {
  const int y0 = trunc_px(200 * scale);
  const int dy = trunc_px(30 * scale);
  return {{LABEL_UTIL, y0, COLOR_UTIL},
          {LABEL_TEMP, y0 - dy, COLOR_TEMP},
          {LABEL_POWER, y0 - 2 * dy, COLOR_POWER}};
}

} // namespace

std::vector<Row> _base_lines() {
  return base_lines_at(g_state.BASE_SCALE);
}

std::vector<Row> _extra_lines(int start_y) {
  const int dy = trunc_px(30 * g_state.BASE_SCALE);
  return {{LABEL_MEM_UTIL, start_y - 3 * dy, COLOR_MEM_UTIL},
          {LABEL_FAN, start_y - 4 * dy, COLOR_FAN},
          {LABEL_VRAM, start_y - 5 * dy, COLOR_VRAM}};
}

std::vector<Row> compute_lines_oneblock() {
  std::vector<Row> rows = _base_lines();
  if (g_state.SHOW_EXTRA) {
    const std::vector<Row> extra = _extra_lines(rows.front().y);
    rows.insert(rows.end(), extra.begin(), extra.end());
  }
  return rows;
}

std::u32string_view look_word(PanelLook look) {
  switch (look) {
  case PanelLook::live:
    break;
  case PanelLook::paused:
    return U"paused";
  case PanelLook::asleep:
    return U"asleep";
  case PanelLook::waking:
    return U"waking";
  case PanelLook::lost:
    return U"lost";
  case PanelLook::no_access:
    return U"no access";
  case PanelLook::no_power:
    return U"no power";
  case PanelLook::not_attached:
    return U"error";
  case PanelLook::no_data:
    return U"no data";
  }
  return U"";
}

bool unreadable_look(PanelLook look) {
  switch (look) {
  case PanelLook::lost:
  case PanelLook::no_access:
  case PanelLook::no_power:
  case PanelLook::not_attached:
  case PanelLook::no_data:
    return true;
  case PanelLook::live:
  case PanelLook::paused:
  case PanelLook::asleep:
  case PanelLook::waking:
    break;
  }
  return false;
}

void value_for_into(std::string_view label, const GPUSample &s, std::u32string &out) {
  out.clear();
  if (label == LABEL_UTIL) {
    append_f51_or_na(out, s.utilization, U" %");
  } else if (label == LABEL_TEMP) {
    append_f51_or_na(out, s.temperature, U" \u00B0C"); // the degree sign is one code point, 176
  } else if (label == LABEL_POWER) {
    append_f51_or_na(out, s.power_draw, U" W");
  } else if (label == LABEL_MEM_UTIL) {
    append_f51_or_na(out, s.memory_util, U" %");
  } else if (label == LABEL_FAN) {
    append_f51_or_na(out, s.fan_speed, U" %");
  } else if (label == LABEL_VRAM) {
    if (s.vram_total > 0) {
      append_gib(out, s.vram_used);
      append_ascii(out, " / ");
      append_gib(out, s.vram_total);
    } else {
      append_ascii(out, "N/A");
    }
  }
}

double frac_for(std::string_view label, const GPUSample &s) {
  // An absent metric leaves its bar empty.
  if (label == LABEL_UTIL)
    return s.utilization.value_or(0.0) / 100.0;
  if (label == LABEL_TEMP)
    return s.temperature.value_or(0.0) / std::max(1.0, s.temperature_limit);
  if (label == LABEL_POWER) {
    // Without a known limit the bar has no scale: the watts are written over an empty bar
    // rather than a full one that would read as "at the limit".
    return s.power_draw && s.power_limit > 1.0 ? *s.power_draw / s.power_limit : 0.0;
  }
  if (label == LABEL_MEM_UTIL)
    return s.memory_util.value_or(0.0) / 100.0;
  if (label == LABEL_FAN)
    return s.fan_speed ? *s.fan_speed / 100.0 : 0.0;
  if (label == LABEL_VRAM)
    return s.vram_total > 0 ? std::min(1.0, s.vram_used / s.vram_total) : 0.0;
  return 0.0;
}

Color temp_color(double frac) {
  if (frac >= 0.9)
    return COLOR_WARN;
  if (frac >= 0.85) {
    const double t = (frac - 0.85) / 0.05;
    return {COLOR_TEMP.r * (1 - t) + COLOR_WARN.r * t, COLOR_TEMP.g * (1 - t) + COLOR_WARN.g * t,
            COLOR_TEMP.b * (1 - t) + COLOR_WARN.b * t};
  }
  return COLOR_TEMP;
}

PanelSizes size_rule(const std::vector<Row> &rows, double scale, int panels) {
  int top = trunc_px(200 * scale);
  if (!rows.empty()) {
    top = rows.front().y;
    for (const Row &r : rows)
      top = std::max(top, r.y);
  }
  const int per_gpu = top + trunc_px(40 * scale);
  const long long stacked = static_cast<long long>(per_gpu) * std::max(1, panels);
  const long long h = std::max<long long>(stacked, trunc_px(DEFAULT_WINDOW_H * scale));
  const int w = trunc_px(DEFAULT_WINDOW_W * scale);
  return {per_gpu, std::min(w, MAX_WINDOW_SIDE),
          static_cast<int>(std::min<long long>(h, MAX_WINDOW_SIDE)),
          w > MAX_WINDOW_SIDE || h > MAX_WINDOW_SIDE};
}

namespace {

bool window_fits(double scale, int panels) {
  return !size_rule(base_lines_at(scale), scale, panels).cut;
}

// `scale` rounded down to the six significant digits that "%g" prints, so the scale logged is
// the scale used, and giving it back on the command line makes the same window.
double printable_at_most(double scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", scale);
  double printed = std::strtod(text, nullptr);
  if (printed > scale) {
    const double step = std::pow(10.0, std::floor(std::log10(scale)) - 5);
    std::snprintf(text, sizeof text, "%.6g", printed - step);
    printed = std::strtod(text, nullptr);
  }
  return printed;
}

} // namespace

double fit_scale(double scale, int panels) {
  if (window_fits(scale, panels))
    return scale;
  // Too many panels for even the smallest scale: keep that, and the window is cut.
  if (!window_fits(MIN_SCALE, panels))
    return MIN_SCALE;
  // Sizes are truncated products of the scale, so whether the window fits is a step function of
  // the scale: bisect for the largest scale that fits. MIN_SCALE does; from twice the width's
  // limit on, none does.
  double fits = MIN_SCALE;
  double too_big = std::min(scale, 2.0 * (MAX_WINDOW_SIDE + 1) / DEFAULT_WINDOW_W);
  for (int i = 0; i < 200 && std::nextafter(fits, too_big) < too_big; ++i) {
    const double mid = fits + (too_big - fits) / 2;
    (window_fits(mid, panels) ? fits : too_big) = mid;
  }
  const double printed = printable_at_most(fits);
  return window_fits(printed, panels) ? printed : fits;
}

} // namespace ostrel
