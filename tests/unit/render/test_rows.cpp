// Metric rows: value texts, fill fractions, the temperature ramp, row positions
// and the size rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "render/primitives.hpp"
#include "render/rows.hpp"
#include "render_fixture.hpp"

namespace {

using namespace ostrel;
using render_test::RenderTest;
using render_test::show;

using RowsTest = RenderTest;

// Samples with only the fields of one metric set; every other field keeps its default.
GPUSample util(double v) {
  GPUSample s;
  s.utilization = v;
  return s;
}
GPUSample temp(double v, double limit) {
  GPUSample s;
  s.temperature = v;
  s.temperature_limit = limit;
  return s;
}
GPUSample power(double v, double limit) {
  GPUSample s;
  s.power_draw = v;
  s.power_limit = limit;
  return s;
}
GPUSample absent_power(double limit) {
  GPUSample s;
  s.power_limit = limit;
  return s;
}
GPUSample mem(double v) {
  GPUSample s;
  s.memory_util = v;
  return s;
}
GPUSample fan(std::optional<double> v) {
  GPUSample s;
  s.fan_speed = v;
  return s;
}
GPUSample vram(double used, double total) {
  GPUSample s;
  s.vram_used = used;
  s.vram_total = total;
  return s;
}

struct ValueCase {
  const char *what;
  std::string_view label;
  GPUSample sample;
  std::u32string text;
  double frac;
};

TEST_F(RowsTest, ValueTextAndFractionFollowTheMetricTable) {
  const ValueCase cases[] = {
      {"utilization 0 is padded to five", LABEL_UTIL, util(0.0), U"  0.0 %", 0.0},
      {"utilization 100 fills the field", LABEL_UTIL, util(100.0), U"100.0 %", 1.0},
      {"utilization rounds to one decimal", LABEL_UTIL, util(45.67), U" 45.7 %", 0.4567},
      {"temperature uses the degree sign", LABEL_TEMP, temp(63.0, 90.0), U" 63.0 \u00B0C", 0.7},
      {"temperature above its limit is not clamped", LABEL_TEMP, temp(99.0, 90.0), U" 99.0 \u00B0C",
       1.1},
      {"temperature limit below 1 counts as 1", LABEL_TEMP, temp(0.5, 0.0), U"  0.5 \u00B0C", 0.5},
      {"four-digit power widens the field", LABEL_POWER, power(1234.5, 250.0), U"1234.5 W", 4.938},
      {"power without a known limit is written over an empty bar", LABEL_POWER, power(150.0, 1.0),
       U"150.0 W", 0.0},
      {"power with a limit reported as zero", LABEL_POWER, power(150.0, 0.0), U"150.0 W", 0.0},
      {"power against a limit just above 1", LABEL_POWER, power(3.0, 1.5), U"  3.0 W", 2.0},
      {"power against its limit", LABEL_POWER, power(125.0, 250.0), U"125.0 W", 0.5},
      {"memory utilization", LABEL_MEM_UTIL, mem(12.34), U" 12.3 %", 0.1234},
      {"utilization never read", LABEL_UTIL, GPUSample{}, U"N/A", 0.0},
      {"utilization 0 is a reading, not absent", LABEL_UTIL, util(0.0), U"  0.0 %", 0.0},
      {"temperature never read", LABEL_TEMP, GPUSample{}, U"N/A", 0.0},
      {"power never read, with a limit", LABEL_POWER, absent_power(250.0), U"N/A", 0.0},
      {"memory utilization never read", LABEL_MEM_UTIL, GPUSample{}, U"N/A", 0.0},
      {"fan without a reading", LABEL_FAN, fan(std::nullopt), U"N/A", 0.0},
      {"fan at 0 is a reading, not absent", LABEL_FAN, fan(0.0), U"  0.0 %", 0.0},
      {"fan with a reading", LABEL_FAN, fan(55.0), U" 55.0 %", 0.55},
      {"VRAM half used", LABEL_VRAM, vram(12.0, 24.0), U"12.00 GiB / 24.00 GiB", 0.5},
      {"VRAM used above total caps the fraction", LABEL_VRAM, vram(30.0, 24.0),
       U"30.00 GiB / 24.00 GiB", 1.0},
      {"VRAM rounds to two decimals, no field width", LABEL_VRAM, vram(7.999, 1234.567),
       U"8.00 GiB / 1234.57 GiB", 7.999 / 1234.567},
      {"VRAM below one GiB", LABEL_VRAM, vram(0.0, 0.5), U"0.00 GiB / 0.50 GiB", 0.0},
      {"VRAM total 0 is unknown", LABEL_VRAM, vram(3.0, 0.0), U"N/A", 0.0},
      {"unknown label", "GPU utilization", util(50.0), U"", 0.0},
      {"empty label", "", util(50.0), U"", 0.0},
  };
  // One buffer for every case, as the frame reuses it from row to row.
  std::u32string text = U"left over from the last row";
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(std::string(c.what) + " [" + std::string(c.label) + "]");
    value_for_into(c.label, c.sample, text);
    EXPECT_EQ(text, c.text) << "got \"" << show(text) << "\", expected \"" << show(c.text) << "\"";
    EXPECT_NEAR(frac_for(c.label, c.sample), c.frac, 1e-12);
  }
}

TEST_F(RowsTest, ValueForIntoReplacesWhatTheBufferHeld) {
  std::u32string buf = U"left over from the last row";
  value_for_into(LABEL_FAN, fan(std::nullopt), buf);
  EXPECT_EQ(buf, U"N/A");
  value_for_into("no such row", {}, buf);
  EXPECT_EQ(buf, U"");
}

TEST_F(RowsTest, TemperatureRampAgainstA90DegreeLimit) {
  const Color blend_half{0.85, 0.325, 0.05};
  const struct {
    double temperature;
    Color color;
  } cases[] = {
      {0.0, COLOR_TEMP},   {60.0, COLOR_TEMP}, {76.4, COLOR_TEMP}, {76.5, COLOR_TEMP},
      {78.75, blend_half}, {81.0, COLOR_WARN}, {90.0, COLOR_WARN}, {120.0, COLOR_WARN},
  };
  for (const auto &c : cases) {
    const double frac = frac_for(LABEL_TEMP, temp(c.temperature, 90.0));
    const Color got = temp_color(frac);
    EXPECT_NEAR(got.r, c.color.r, 1e-9) << "temperature " << c.temperature;
    EXPECT_NEAR(got.g, c.color.g, 1e-9) << "temperature " << c.temperature;
    EXPECT_NEAR(got.b, c.color.b, 1e-9) << "temperature " << c.temperature;
  }
}

TEST_F(RowsTest, TemperatureRampBlendsLinearlyBetween85And90Percent) {
  const struct {
    double frac;
    double t; // share of COLOR_WARN
  } cases[] = {{-0.5, 0.0}, {0.8499, 0.0}, {0.86, 0.2}, {0.875, 0.5},
               {0.89, 0.8}, {0.9, 1.0},    {5.0, 1.0}};
  for (const auto &c : cases) {
    const Color got = temp_color(c.frac);
    EXPECT_NEAR(got.r, COLOR_TEMP.r + (COLOR_WARN.r - COLOR_TEMP.r) * c.t, 1e-9)
        << "frac " << c.frac;
    EXPECT_NEAR(got.g, COLOR_TEMP.g + (COLOR_WARN.g - COLOR_TEMP.g) * c.t, 1e-9)
        << "frac " << c.frac;
    EXPECT_NEAR(got.b, COLOR_TEMP.b + (COLOR_WARN.b - COLOR_TEMP.b) * c.t, 1e-9)
        << "frac " << c.frac;
  }
}

TEST_F(RowsTest, RowListHoldsTheSixMetricsInDrawingOrder) {
  const std::vector<Row> rows = compute_lines_oneblock();
  const struct {
    std::string_view label;
    Color color;
  } want[] = {{"GPU Utilization", COLOR_UTIL}, {"GPU Temperature", COLOR_TEMP},
              {"GPU Power Draw", COLOR_POWER}, {"Memory Utilization", COLOR_MEM_UTIL},
              {"Fan Speed", COLOR_FAN},        {"VRAM Usage", COLOR_VRAM}};
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].label, want[k].label) << "row " << k;
    EXPECT_EQ(rows[k].color, want[k].color) << "row " << k;
  }
}

struct LayoutCase {
  double scale;
  bool show_extra;
  std::vector<int> baselines;
  int per_gpu;
  int window_w;
  int window_h[3]; // for 1, 2 and 3 panels
};

TEST_F(RowsTest, RowPositionsAndSizeRuleAtEachScale) {
  const LayoutCase cases[] = {
      {1.0, true, {200, 170, 140, 110, 80, 50}, 240, 600, {260, 480, 720}},
      {0.5, true, {100, 85, 70, 55, 40, 25}, 120, 300, {130, 240, 360}},
      {0.55, true, {110, 94, 78, 62, 46, 30}, 132, 330, {143, 264, 396}},
      {2.0, true, {400, 340, 280, 220, 160, 100}, 480, 1200, {520, 960, 1440}},
      // 200 × 1.13 and 600 × 1.13 fall just short of 226 and 678 in binary: truncated.
      {1.13, true, {225, 192, 159, 126, 93, 60}, 270, 677, {293, 540, 810}},
      // Hiding the optional rows moves nothing and shrinks neither panel nor window.
      {1.0, false, {200, 170, 140}, 240, 600, {260, 480, 720}},
      {0.55, false, {110, 94, 78}, 132, 330, {143, 264, 396}},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "scale " << c.scale << ", extra rows " << (c.show_extra ? "on" : "off"));
    g_state.BASE_SCALE = c.scale;
    g_state.SHOW_EXTRA = c.show_extra;
    const std::vector<Row> rows = compute_lines_oneblock();
    std::vector<int> ys;
    for (const Row &r : rows)
      ys.push_back(r.y);
    EXPECT_EQ(ys, c.baselines);
    for (int n = 1; n <= 3; ++n) {
      const PanelSizes sz = size_rule(rows, c.scale, n);
      EXPECT_EQ(sz.per_gpu_height, c.per_gpu) << n << " panels";
      EXPECT_EQ(sz.window_w, c.window_w) << n << " panels";
      EXPECT_EQ(sz.window_h, c.window_h[n - 1]) << n << " panels";
    }
  }
}

TEST_F(RowsTest, SizeRuleTreatsZeroPanelsAsOne) {
  const std::vector<Row> rows = compute_lines_oneblock();
  const PanelSizes none = size_rule(rows, 1.0, 0);
  EXPECT_EQ(none.per_gpu_height, 240);
  EXPECT_EQ(none.window_h, 260);
}

struct FitCase {
  double scale;
  int panels;
  double fitted;
  bool cut = false; // not even the smallest scale fits: the window stops at X's largest side
};

TEST_F(RowsTest, FitScaleShrinksOnlyAScaleWhoseWindowWouldPassXsLargestSide) {
  // At scale s a window is trunc(600 s) wide and n × (trunc(200 s) + trunc(40 s)) high (at least
  // trunc(260 s)). A side of 32767 still fits, so the width allows any s below 32768 / 600; the
  // fitted scale is the largest of six significant digits that fits, and never below 0.5, where
  // a panel is 120 high: 273 of them fit (32760), 274 do not (32880).
  const FitCase cases[] = {
      {1.0, 1, 1.0},         {2.0, 2, 2.0},
      {54.6117, 1, 54.6117},                        // 600 × 54.6117 = 32767.02: fits, so it stays
      {54.6133, 1, 54.6133},                        // 32767.98
      {54.6134, 1, 54.6133},                        // 32768.04
      {120.0, 1, 54.6133},   {120.0, 0, 54.6133},   // no GPU: the window of one panel
      {1e300, 1, 54.6133},   {1e300, 64, 2.135},    // 64 × (427 + 85) = 32768 at 2.13501
      {1.0, 136, 1.0},                              // 136 × 240 = 32640: fits
      {1.0, 137, 0.999999},                         // 137 × (199 + 39) = 32606
      {50.0, 3, 45.5149},                           // 3 × (9102 + 1820) = 32766
      {1e300, 3, 45.5149},   {20.0, 8, 17.0699},    // 8 × (3413 + 682) = 32760
      {1.0, 200, 0.684999},  {1.0, 273, 0.504999},  // 273 × (100 + 20); 200 × 0.505 is 101
      {0.5, 273, 0.5},       {1.0, 274, 0.5, true}, // 274 × 120 = 32880
      {0.5, 274, 0.5, true}, {1e300, 1000, 0.5, true},
  };
  for (const FitCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.panels << " panels");
    const double fitted = fit_scale(c.scale, c.panels);
    EXPECT_DOUBLE_EQ(fitted, c.fitted);
    g_state.BASE_SCALE = fitted;
    const PanelSizes sz = size_rule(compute_lines_oneblock(), fitted, c.panels);
    EXPECT_EQ(sz.cut, c.cut);
    EXPECT_LE(sz.window_w, MAX_WINDOW_SIDE);
    EXPECT_LE(sz.window_h, MAX_WINDOW_SIDE);
    if (c.cut) {
      // As tall as X allows, rather than a height that wraps around to a small window.
      EXPECT_EQ(sz.window_h, MAX_WINDOW_SIDE);
      EXPECT_EQ(sz.window_w, 300);
    } else if (fitted < c.scale) {
      // The printed value is the one used, and the next value it could print would not fit.
      char printed[32];
      std::snprintf(printed, sizeof printed, "%g", fitted);
      EXPECT_EQ(std::strtod(printed, nullptr), fitted);
      EXPECT_EQ(fit_scale(fitted, c.panels), fitted) << "given back, it would be fitted again";
      const double next = fitted + std::pow(10.0, std::floor(std::log10(fitted)) - 5);
      g_state.BASE_SCALE = next;
      const PanelSizes over = size_rule(compute_lines_oneblock(), next, c.panels);
      EXPECT_TRUE(over.cut) << "a larger printable scale " << next << " would fit too";
    }
  }
}

TEST_F(RowsTest, ExtraRowsHangBelowTheGivenStart) {
  g_state.BASE_SCALE = 0.55;
  const std::vector<Row> extra = _extra_lines(300);
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[0].y, 300 - 3 * 16);
  EXPECT_EQ(extra[1].y, 300 - 4 * 16);
  EXPECT_EQ(extra[2].y, 300 - 5 * 16);
  EXPECT_EQ(extra[0].label, LABEL_MEM_UTIL);
  EXPECT_EQ(extra[2].label, LABEL_VRAM);
}

TEST_F(RowsTest, OnlyTheLooksOfAGpuThatCannotBeReadAreUnreadable) {
  // The power watch's own looks are a GPU that is fine but let go; the others a fault of the
  // GPU's, which must not keep the other GPUs awake.
  const struct {
    PanelLook look;
    bool unreadable;
  } cases[] = {
      {PanelLook::live, false},    {PanelLook::paused, false},      {PanelLook::asleep, false},
      {PanelLook::waking, false},  {PanelLook::lost, true},         {PanelLook::no_access, true},
      {PanelLook::no_power, true}, {PanelLook::not_attached, true}, {PanelLook::no_data, true}};
  for (const auto &c : cases)
    EXPECT_EQ(unreadable_look(c.look), c.unreadable) << static_cast<int>(c.look);
}

} // namespace
