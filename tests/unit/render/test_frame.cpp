// Whole frames from the display callback, checked through the recorded GL calls: positions at
// several scales, stacking of panels, colours, markers, overlays and the frame-rate meter.
#include <GL/gl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "render/frame.hpp"
#include "render/magnify.hpp"
#include "render/no_gpu.hpp"
#include "render/primitives.hpp"
#include "render/rows.hpp"
#include "render/window.hpp"
#include "render_fixture.hpp"

namespace {

using namespace ostrel;
using render_test::RenderTest;
using render_test::same_color;
using render_test::show;
using render_test::u32;

constexpr Color HEADER_COLOR{0.75, 0.85, 1.0};
constexpr Color FPS_COLOR{0.7, 0.9, 0.7};
constexpr Color HELP_COLOR{0.8, 0.8, 0.95};
constexpr Color NO_GPU_COLOR{0.9, 0.6, 0.6};

const std::u32string HELP[] = {
    U"Keys: q/ESC quit, s toggle smoothing, [ ] adjust alpha, f toggle FPS,",
    U"      b toggle extra bars, c toggle cursor, h help.",
    U"Tip: --gpus all | 0 | 0,2,4 | 0-2,4  to select which GPUs to display.",
};

// Every fraction above zero, both limits known.
GPUSample busy_sample() {
  return {.utilization = 45.0,
          .memory_util = 30.0,
          .temperature = 60.0,
          .power_draw = 125.0,
          .power_limit = 250.0,
          .temperature_limit = 90.0,
          .fan_speed = 40.0,
          .vram_used = 6.0,
          .vram_total = 24.0};
}

double fake_now = 0.0;
double fake_clock() {
  return fake_now;
}

class FrameTest : public RenderTest {
protected:
  // What start-up would leave: rows, sizes, one reader and one sample per panel.
  static void layout(double scale, int panels, bool show_extra = true) {
    g_state.BASE_SCALE = scale;
    g_state.SHOW_EXTRA = show_extra;
    g_state.LINES_ONEBLOCK = compute_lines_oneblock();
    const PanelSizes sz = size_rule(g_state.LINES_ONEBLOCK, scale, panels);
    g_state.PER_GPU_HEIGHT = sz.per_gpu_height;
    g_state.WINDOW_W = sz.window_w;
    g_state.WINDOW_H = sz.window_h;
    for (int i = 0; i < panels; ++i) {
      NVMLReader reader(i);
      reader.name = u32("Test GPU " + std::to_string(i));
      g_state.gpu_readers.push_back(std::move(reader));
      g_state.gpu_samples.push_back(busy_sample());
    }
  }

  static GPUSample &sample(size_t i = 0) { return g_state.gpu_samples[i]; }

  // The frame-rate meter's clock, the monotonic one.
  static void use_fake_monotonic(double now) {
    fake_now = now;
    g_clocks.monotonic = fake_clock;
  }

  static const glrec::Text *find_text(const std::vector<glrec::Text> &texts,
                                      const std::u32string &text) {
    for (const glrec::Text &t : texts) {
      if (t.text == text)
        return &t;
    }
    return nullptr;
  }
};

std::u32string label_text(std::string_view label) {
  std::u32string s = u32(label);
  s.push_back(U':');
  return s;
}

struct RowExpect {
  std::string_view label;
  Color fill;
  std::u32string value;
  double value_x;
};

TEST_F(FrameTest, OnePanelDrawsHeaderRowsAndFrameRateWithTheirTextsAndColours) {
  layout(1.0, 1);
  display();
  const RowExpect rows[] = {
      {"GPU Utilization", COLOR_UTIL, U" 45.0 %", 358.5},
      {"GPU Temperature", COLOR_TEMP, U" 60.0 \u00B0C", 354.0},
      {"GPU Power Draw", COLOR_POWER, U"125.0 W", 358.5},
      {"Memory Utilization", COLOR_MEM_UTIL, U" 30.0 %", 358.5},
      {"Fan Speed", COLOR_FAN, U" 40.0 %", 358.5},
      {"VRAM Usage", COLOR_VRAM, U"6.00 GiB / 24.00 GiB", 300.0},
  };
  const int baselines[] = {200, 170, 140, 110, 80, 50};

  const std::vector<glrec::Text> texts = glrec::texts();
  ASSERT_EQ(texts.size(), 1 + 2 * std::size(rows) + 1);
  EXPECT_EQ(texts[0].text, U"[GPU 0] Test GPU 0");
  EXPECT_EQ(texts[0].x, 50);
  EXPECT_EQ(texts[0].y, 215);
  EXPECT_TRUE(same_color(texts[0].color, HEADER_COLOR));

  const std::vector<glrec::Quad> quads = glrec::quads();
  ASSERT_EQ(quads.size(), 2 * std::size(rows));
  for (size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(std::string(rows[k].label));
    const double y = baselines[k];
    const glrec::Text &label = texts[1 + 2 * k];
    EXPECT_EQ(label.text, label_text(rows[k].label));
    EXPECT_EQ(label.x, 50);
    EXPECT_EQ(label.y, y);
    EXPECT_TRUE(same_color(label.color, COLOR_LABEL));
    const glrec::Text &value = texts[2 + 2 * k];
    EXPECT_EQ(value.text, rows[k].value) << show(value.text);
    EXPECT_EQ(value.x, rows[k].value_x);
    EXPECT_EQ(value.y, y - 5.0); // bar lower edge y − 8.5, plus (22 − 15) / 2
    EXPECT_TRUE(same_color(value.color, COLOR_TEXT));
    const glrec::Quad &bg = quads[2 * k];
    EXPECT_EQ(bg.x0, 220);
    EXPECT_EQ(bg.x1, 560);
    EXPECT_EQ(bg.y0, y - 8.5);
    EXPECT_EQ(bg.y1, y + 13.5);
    EXPECT_TRUE(same_color(bg.color, COLOR_BAR_BG));
    EXPECT_TRUE(same_color(quads[2 * k + 1].color, rows[k].fill));
  }
  EXPECT_EQ(quads[0].y0, 191.5);
  EXPECT_EQ(quads[0].y1, 213.5);

  const glrec::Text &fps = texts.back();
  EXPECT_EQ(fps.text, U"FPS: 0.0");
  EXPECT_EQ(fps.x, 10);
  EXPECT_EQ(fps.y, 240);
  EXPECT_TRUE(same_color(fps.color, FPS_COLOR));
}

struct ScaleCase {
  double scale;
  int header_y;
  std::vector<int> baselines;
  int fps_y;
  int help_y[3];
  double value0_x, value0_y; // the 7-code-point utilization text of row 0
};

TEST_F(FrameTest, PositionsFollowTheScaleWhileHorizontalGeometryStays) {
  const ScaleCase cases[] = {
      {1.0, 215, {200, 170, 140, 110, 80, 50}, 240, {220, 202, 184}, 358.5, 195.0},
      {0.5, 108, {100, 85, 70, 55, 40, 25}, 120, {110, 101, 92}, 374.25, 98.75},
      {0.55, 119, {110, 94, 78, 62, 46, 30}, 132, {121, 112, 103}, 372.675, 108.375},
      {2.0, 430, {400, 340, 280, 220, 160, 100}, 480, {440, 404, 368}, 327.0, 387.5},
  };
  for (const ScaleCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale);
    reset_state();
    glrec::clear();
    layout(c.scale, 1);
    g_state.SHOW_HELP = true;
    display();
    const std::vector<glrec::Text> texts = glrec::texts();
    ASSERT_EQ(texts.size(), 1 + 2 * c.baselines.size() + 1 + 3);
    EXPECT_EQ(texts[0].x, 50);
    EXPECT_EQ(texts[0].y, c.header_y);
    const std::vector<glrec::Quad> quads = glrec::quads();
    ASSERT_EQ(quads.size(), 2 * c.baselines.size());
    for (size_t k = 0; k < c.baselines.size(); ++k) {
      EXPECT_EQ(texts[1 + 2 * k].x, 50) << "label of row " << k;
      EXPECT_EQ(texts[1 + 2 * k].y, c.baselines[k]) << "label of row " << k;
      // Bars never scale: always 340 × 22 at x 220, lower edge 8.5 below the baseline.
      EXPECT_EQ(quads[2 * k].x0, 220) << "bar of row " << k;
      EXPECT_EQ(quads[2 * k].x1, 560) << "bar of row " << k;
      EXPECT_EQ(quads[2 * k].y0, c.baselines[k] - 8.5) << "bar of row " << k;
      EXPECT_EQ(quads[2 * k].y1, c.baselines[k] + 13.5) << "bar of row " << k;
    }
    EXPECT_NEAR(texts[2].x, c.value0_x, 1e-4);
    EXPECT_NEAR(texts[2].y, c.value0_y, 1e-4);
    const glrec::Text &fps = texts[texts.size() - 4];
    EXPECT_EQ(fps.x, 10);
    EXPECT_EQ(fps.y, c.fps_y);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(texts[texts.size() - 3 + k].x, 10) << "help line " << k;
      EXPECT_EQ(texts[texts.size() - 3 + k].y, c.help_y[k]) << "help line " << k;
    }
  }
}

TEST_F(FrameTest, PanelsStackUpwardFromTheFirstSelectedGpu) {
  for (int panels = 2; panels <= 3; ++panels) {
    SCOPED_TRACE(testing::Message() << panels << " panels");
    reset_state();
    glrec::clear();
    layout(1.0, panels);
    ASSERT_EQ(g_state.WINDOW_H, 240 * panels);
    // Readers in selection order, with GPU indices that differ from the panel positions.
    const int indices[] = {5, 2, 7};
    for (int i = 0; i < panels; ++i) {
      g_state.gpu_readers[i] = NVMLReader(indices[i]);
      g_state.gpu_readers[i].name = u32("Card " + std::to_string(i));
      sample(i).utilization = 10.0 + 40.0 * i;
    }
    display();
    const std::vector<glrec::Text> texts = glrec::texts();
    for (int i = 0; i < panels; ++i) {
      const int offset = 240 * i;
      const std::u32string header =
          u32("[GPU " + std::to_string(indices[i]) + "] Card " + std::to_string(i));
      const glrec::Text *h = find_text(texts, header);
      ASSERT_NE(h, nullptr) << "header of panel " << i;
      EXPECT_EQ(h->y, offset + 215) << "header of panel " << i;
      // Each panel shows its own sample.
      std::u32string util;
      value_for_into(LABEL_UTIL, sample(i), util);
      const glrec::Text *v = find_text(texts, util);
      ASSERT_NE(v, nullptr) << show(util);
      EXPECT_EQ(v->y, offset + 195) << "utilization of panel " << i;
    }
    const std::vector<glrec::Quad> quads = glrec::quads();
    ASSERT_EQ(quads.size(), 12u * panels);
    EXPECT_EQ(quads[12].y0, 240 + 191.5); // first bar of the second panel
    // The frame-rate text hangs from the window's top, 5 pixels above the top panel's header.
    EXPECT_EQ(texts.back().text, U"FPS: 0.0");
    EXPECT_EQ(texts.back().y, 240 * panels - 20);
  }
}

struct TempCase {
  double temperature;
  Color fill;
  double fill_right;
};

TEST_F(FrameTest, TemperatureBarFollowsTheRampOfItsUnclampedFraction) {
  const TempCase cases[] = {
      {60.0, COLOR_TEMP, 220 + 340 * 60.0 / 90.0},
      {78.75, {0.85, 0.325, 0.05}, 220 + 340 * 0.875},
      {81.0, COLOR_WARN, 220 + 340 * 0.9},
      {95.0, COLOR_WARN, 560}, // above the limit: a full bar in the warning colour
  };
  for (const TempCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "temperature " << c.temperature << " of 90");
    reset_state();
    glrec::clear();
    layout(1.0, 1);
    sample().temperature = c.temperature;
    display();
    const std::vector<glrec::Quad> quads = glrec::quads();
    ASSERT_EQ(quads.size(), 12u);
    const glrec::Quad &fill = quads[3]; // row 1: background, then fill
    EXPECT_TRUE(same_color(fill.color, c.fill));
    EXPECT_NEAR(fill.x1, c.fill_right, 1e-3);
  }
}

struct MarkerCase {
  const char *what;
  bool show_extra;
  double power_limit;
  double vram_used, vram_total;
  std::vector<std::pair<double, double>> markers; // (x, lower y) in drawing order
  bool power_read = true;
};

TEST_F(FrameTest, MarkersAppearOnlyForAKnownPowerLimitAndAKnownVramTotal) {
  const MarkerCase cases[] = {
      {"no limit, no VRAM total", true, 1.0, 5.0, 0.0, {}},
      {"power limit known", true, 250.0, 0.0, 0.0, {{560, 131.5}}},
      {"power limit just above 1", true, 1.5, 0.0, 0.0, {{560, 131.5}}},
      {"power limit known, draw never read", true, 250.0, 0.0, 0.0, {}, false},
      {"VRAM 6 of 24", true, 1.0, 6.0, 24.0, {{305, 41.5}}},
      {"VRAM used above total", true, 1.0, 30.0, 24.0, {{560, 41.5}}},
      {"VRAM nothing used", true, 1.0, 0.0, 24.0, {{220, 41.5}}},
      {"both", true, 250.0, 12.0, 24.0, {{560, 131.5}, {390, 41.5}}},
      {"extra rows hidden", false, 250.0, 12.0, 24.0, {{560, 131.5}}},
  };
  for (const MarkerCase &c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    glrec::clear();
    layout(1.0, 1, c.show_extra);
    sample().power_limit = c.power_limit;
    sample().vram_used = c.vram_used;
    sample().vram_total = c.vram_total;
    if (!c.power_read)
      sample().power_draw.reset();
    display();
    const std::vector<glrec::Line> lines = glrec::lines();
    ASSERT_EQ(lines.size(), c.markers.size());
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].x0, c.markers[k].first) << "marker " << k;
      EXPECT_EQ(lines[k].x1, c.markers[k].first) << "marker " << k;
      EXPECT_EQ(lines[k].y0, c.markers[k].second) << "marker " << k;
      EXPECT_EQ(lines[k].y1, c.markers[k].second + 22) << "marker " << k;
      EXPECT_EQ(lines[k].width, 1.0) << "marker " << k;
      EXPECT_TRUE(same_color(lines[k].color, COLOR_DIM)) << "marker " << k;
    }
  }
}

TEST_F(FrameTest, UnattachedReaderShowsNAWithEmptyBarsAndNoMarkers) {
  layout(1.0, 1);
  g_state.gpu_readers[0] = NVMLReader(3); // keeps its fallback name
  sample() = GPUSample{};
  display();
  const std::vector<glrec::Text> texts = glrec::texts();
  ASSERT_EQ(texts.size(), 14u);
  EXPECT_EQ(texts[0].text, U"[GPU 3] GPU 3");
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(texts[2 + 2 * k].text, U"N/A") << "row " << k << ": " << show(texts[2 + 2 * k].text);
    // "N/A" is three cells: centred at 220 + (340 − 27) / 2.
    EXPECT_EQ(texts[2 + 2 * k].x, 376.5) << "row " << k;
  }
  const std::vector<glrec::Quad> quads = glrec::quads();
  EXPECT_EQ(quads.size(), 6u) << "backgrounds only";
  for (const glrec::Quad &q : quads)
    EXPECT_TRUE(same_color(q.color, COLOR_BAR_BG));
  EXPECT_TRUE(glrec::lines().empty());
}

TEST_F(FrameTest, ReadingsNeverGivenAreNABesideLiveRowsOfThePanel) {
  // A MIG parent without utilization and a GPU without a power sensor, its limit known.
  layout(1.0, 1);
  sample().utilization.reset();
  sample().memory_util.reset();
  sample().power_draw.reset();
  display();
  const std::vector<glrec::Text> texts = glrec::texts();
  ASSERT_EQ(texts.size(), 14u);
  const std::u32string values[] = {U"N/A", U" 60.0 \u00B0C", U"N/A",
                                   U"N/A", U" 40.0 %",       U"6.00 GiB / 24.00 GiB"};
  for (size_t k = 0; k < std::size(values); ++k) {
    EXPECT_EQ(texts[2 + 2 * k].text, values[k])
        << "row " << k << ": " << show(texts[2 + 2 * k].text);
    EXPECT_TRUE(same_color(texts[2 + 2 * k].color, COLOR_TEXT)) << "row " << k;
  }
  // Fills for temperature, fan and VRAM only, in their row order.
  const std::vector<glrec::Quad> quads = glrec::quads();
  ASSERT_EQ(quads.size(), 6u + 3u);
  const Color fills[] = {COLOR_TEMP, COLOR_FAN, COLOR_VRAM};
  size_t f = 0;
  for (const glrec::Quad &q : quads) {
    if (!same_color(q.color, COLOR_BAR_BG)) {
      ASSERT_LT(f, std::size(fills));
      EXPECT_TRUE(same_color(q.color, fills[f++]));
    }
  }
  EXPECT_EQ(f, 3u);
  // The VRAM marker only: no power-limit marker beside a draw never read.
  ASSERT_EQ(glrec::lines().size(), 1u);
  EXPECT_EQ(glrec::lines()[0].x0, 305);
}

TEST_F(FrameTest, DeviceNamesAreDrawnByCodePoint) {
  layout(1.0, 1);
  g_state.gpu_readers[0].name = U"Carte \u00E9\u4E2D\u0416";
  display();
  const std::vector<glrec::Text> texts = glrec::texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].text, U"[GPU 0] Carte \u00E9\u4E2D\u0416");
}

struct NoGpuCase {
  int window_h;
  double y;
};

TEST_F(FrameTest, WithoutGpusOnlyTheMessageIsDrawnAndTheMeterStays) {
  const NoGpuCase cases[] = {{260, 130}, {143, 71}, {520, 260}};
  for (const NoGpuCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "window height " << c.window_h);
    reset_state();
    glrec::clear();
    g_state.WINDOW_H = c.window_h;
    g_state.SHOW_HELP = true; // overlays on, yet not drawn
    g_state._fps_counter = 3;
    g_state._fps_last = 1000.0;
    use_fake_monotonic(5000.0); // a refresh would be due if the meter were advanced
    display();
    const std::vector<glrec::Call> &calls = glrec::calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_STREQ(calls.front().fn, "glClear");
    EXPECT_EQ(calls.front().a[0], GL_COLOR_BUFFER_BIT);
    EXPECT_STREQ(calls.back().fn, "glutSwapBuffers");
    EXPECT_EQ(glrec::glut().swaps, 1);
    const std::vector<glrec::Text> texts = glrec::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, U"NVML unavailable or no GPUs detected.");
    EXPECT_EQ(texts[0].x, 10);
    EXPECT_EQ(texts[0].y, c.y);
    EXPECT_TRUE(same_color(texts[0].color, NO_GPU_COLOR));
    EXPECT_TRUE(glrec::quads().empty());
    EXPECT_TRUE(glrec::lines().empty());
    EXPECT_EQ(g_state._fps_counter, 3);
    EXPECT_EQ(g_state._fps_last, 1000.0);
    EXPECT_EQ(g_state._fps_value, 0.0);
  }
}

TEST_F(FrameTest, OverlaysFollowTheirFlagsAndTheHelpIsExact) {
  const struct {
    bool fps, help;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "fps " << c.fps << ", help " << c.help);
    reset_state();
    glrec::clear();
    layout(1.0, 1);
    g_state.SHOW_FPS = c.fps;
    g_state.SHOW_HELP = c.help;
    display();
    std::vector<glrec::Text> texts = glrec::texts();
    ASSERT_EQ(texts.size(), size_t{13} + (c.fps ? 1 : 0) + (c.help ? 3 : 0));
    if (c.help) {
      for (int k = 0; k < 3; ++k) {
        const glrec::Text &line = texts[texts.size() - 3 + k];
        EXPECT_EQ(line.text, HELP[k]) << "help line " << k << ": \"" << show(line.text) << "\"";
        EXPECT_TRUE(same_color(line.color, HELP_COLOR)) << "help line " << k;
      }
    }
    if (c.fps) {
      const glrec::Text &fps = texts[13];
      EXPECT_EQ(fps.text, U"FPS: 0.0");
      EXPECT_TRUE(same_color(fps.color, FPS_COLOR));
    }
    // The meter counts every drawn frame, shown or not.
    EXPECT_EQ(g_state._fps_counter, 1);
  }
}

// One letter per drawn item: Q a quad, L a line, T a text.
std::string drawing_order() {
  std::string out;
  for (const glrec::Call &c : glrec::calls()) {
    const std::string fn = c.fn;
    if (fn == "glBegin")
      out += c.a[0] == GL_QUADS ? 'Q' : 'L';
    if (fn == "glRasterPos2f")
      out += 'T';
  }
  return out;
}

TEST_F(FrameTest, FrameIsClearedDrawnInLayerOrderAndSwappedOnce) {
  layout(1.0, 1);
  g_state.SHOW_HELP = true;
  display();
  // Header; per row background, fill, markers, label, value; frame rate; help.
  EXPECT_EQ(drawing_order(), "T"
                             "QQTT"
                             "QQTT"
                             "QQLTT"
                             "QQTT"
                             "QQTT"
                             "QQLTT"
                             "T"
                             "TTT");
  const std::vector<glrec::Call> &calls = glrec::calls();
  EXPECT_STREQ(calls.front().fn, "glClear");
  EXPECT_EQ(calls.front().a[0], GL_COLOR_BUFFER_BIT);
  EXPECT_EQ(glrec::count("glClear"), 1);
  EXPECT_STREQ(calls.back().fn, "glutSwapBuffers");
  EXPECT_EQ(glrec::glut().swaps, 1);
}

// The recorded calls as text, "glViewport(0, 0, 600, 260)", from `from` to before `to`.
std::vector<std::string> call_texts(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  const std::vector<glrec::Call> &calls = glrec::calls();
  for (std::size_t i = from; i < to && i < calls.size(); ++i) {
    std::string t = std::string(calls[i].fn) + "(";
    for (int k = 0; k < calls[i].n; ++k)
      t += (k ? ", " : "") + std::to_string(calls[i].a[k]);
    out.push_back(t + ")");
  }
  return out;
}

std::string call_text(const char *fn, std::initializer_list<double> args) {
  std::string t = std::string(fn) + "(";
  const char *sep = "";
  for (const double a : args) {
    t += sep + std::to_string(a);
    sep = ", ";
  }
  return t + ")";
}

// At display scale 2 the frame's own calls are those of scale 1, bracketed by the frame's
// viewport and scissor box in the window's top-left corner before and, after, the copy into the
// texture and one quad over the window; at 1 there is nothing around them. The frames without
// GPUs and with the help overlay alike. A window resized since (a tiling window manager) gets the
// quad stretched over it, and one smaller than the frame the frame itself, as at scale 1.
// The recorded glScissor boxes, in order.
std::vector<std::vector<double>> scissor_boxes() {
  std::vector<std::vector<double>> out;
  for (const glrec::Call &c : glrec::calls())
    if (std::string(c.fn) == "glScissor")
      out.push_back({c.a[0], c.a[1], c.a[2], c.a[3]});
  return out;
}

TEST_F(FrameTest, AtDisplayScale2TheSameFrameIsCopiedAndDrawnOnceOverTheWindow) {
  struct Case {
    const char *what;
    int panels;
    bool help;
    const char *gl_version; // a power-of-two texture below 2.0
    double s, t;            // the frame's share of the texture
    int window_w, window_h; // as FreeGLUT reports them; 0: no report yet
    bool magnified;
    int bottom; // of the frame's viewport
  };
  const Case cases[] = {
      {"one GPU", 1, false, "4.5 Mesa", 1.0, 1.0, 1200, 520, true, 260},
      {"help overlay, OpenGL 1.4", 1, true, "1.4 (2.1 Mesa)", 600 / 1024.0, 260 / 512.0, 1200, 520,
       true, 260},
      {"no GPU", 0, false, "4.5 Mesa", 1.0, 1.0, 1200, 520, true, 260},
      {"window size not known yet", 1, false, "4.5 Mesa", 1.0, 1.0, 0, 0, true, 260},
      {"window resized", 1, false, "4.5 Mesa", 1.0, 1.0, 1000, 400, true, 140},
      {"window smaller than the frame", 1, false, "4.5 Mesa", 1.0, 1.0, 500, 300, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testenv::enter();
    use_fake_monotonic(100.0);
    layout(1.0, c.panels);
    if (c.panels == 0) {
      g_state.WINDOW_W = DEFAULT_WINDOW_W;
      g_state.WINDOW_H = DEFAULT_WINDOW_H;
      g_state._start_cause = StartCause{};
    }
    g_state.SHOW_HELP = c.help;
    g_state._fps_last = 100.0;
    display();
    const std::vector<std::string> plain = call_texts(0, glrec::calls().size());
    EXPECT_EQ(glrec::count("glViewport"), 0);
    EXPECT_EQ(glrec::count("glCopyTexSubImage2D"), 0);
    EXPECT_EQ(glrec::count("glEnable"), glrec::count("glDisable")) << "the texts' scissor only";
    for (const glrec::Call &call : glrec::calls()) {
      if (std::string(call.fn) == "glEnable") {
        EXPECT_EQ(call.a[0], GL_SCISSOR_TEST);
      }
    }
    // The window's size, for the texts' scissor boxes, is the reshape callback's: no glutGet,
    // which would ask the X server at every frame.
    EXPECT_EQ(glrec::count("glutGet"), 0);
    const std::vector<std::vector<double>> plain_boxes = scissor_boxes();

    glrec::glut().gl_version = c.gl_version;
    ASSERT_EQ(magnify::prepare(600, 260, 2), "");
    g_state.DISPLAY_SCALE = 2;
    window::follow_size(false);
    ASSERT_NE(glrec::glut().reshape_func, nullptr);
    glrec::glut().reshape_func(c.window_w, c.window_h);
    glrec::calls().clear();
    display();
    const std::size_t n = glrec::calls().size();
    const int win_w = c.window_w ? c.window_w : 1200;
    const int win_h = c.window_h ? c.window_h : 520;
    std::vector<std::string> first = {
        call_text("glViewport", {0, 0, double(win_w), double(win_h)})};
    if (c.magnified)
      first = {call_text("glViewport", {0, double(c.bottom), 600, 260}),
               call_text("glScissor", {0, double(c.bottom), 600, 260}),
               call_text("glEnable", {GL_SCISSOR_TEST})};
    EXPECT_EQ(call_texts(0, first.size()), first);
    // The frame itself, swap aside, but for the window's size, asked once above, and the texts'
    // scissor boxes, which are in window pixels: the frame's own moved up by its bottom.
    const auto drawing = [](std::vector<std::string> calls) {
      std::erase_if(calls, [](const std::string &t) {
        return t.starts_with("glutGet(") || t.starts_with("glScissor(");
      });
      return calls;
    };
    const std::vector<std::string> frame = drawing({plain.begin(), plain.end() - 1});
    const std::size_t frame_end = n - (c.magnified ? 16 : 1);
    EXPECT_EQ(drawing(call_texts(first.size(), frame_end)), frame);
    std::vector<std::vector<double>> boxes = scissor_boxes();
    if (c.magnified) // the frame's own box comes first
      boxes.erase(boxes.begin());
    ASSERT_EQ(boxes.size(), plain_boxes.size());
    for (std::size_t i = 0; c.magnified && i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i][0], plain_boxes[i][0]) << "text " << i;
      EXPECT_EQ(boxes[i][1], plain_boxes[i][1] + c.bottom) << "text " << i;
    }
    std::vector<std::string> shown = {
        call_text("glDisable", {GL_SCISSOR_TEST}),
        call_text("glCopyTexSubImage2D", {0, double(c.bottom), 600, 260}),
        call_text("glViewport", {0, 0, double(win_w), double(win_h)}),
        call_text("glEnable", {GL_TEXTURE_2D}),
        call_text("glBegin", {GL_QUADS}),
        call_text("glTexCoord2f", {0, 0}),
        call_text("glVertex2f", {0, 0}),
        call_text("glTexCoord2f", {c.s, 0}),
        call_text("glVertex2f", {600, 0}),
        call_text("glTexCoord2f", {c.s, c.t}),
        call_text("glVertex2f", {600, 260}),
        call_text("glTexCoord2f", {0, c.t}),
        call_text("glVertex2f", {0, 260}),
        call_text("glEnd", {}),
        call_text("glDisable", {GL_TEXTURE_2D}),
    };
    if (!c.magnified)
      shown.clear();
    shown.push_back(call_text("glutSwapBuffers", {}));
    EXPECT_EQ(call_texts(frame_end, n), shown);
    // Nothing made or bound per frame: the texture is prepare's.
    EXPECT_EQ(glrec::count("glGenTextures"), 0);
    EXPECT_EQ(glrec::count("glTexImage2D"), 0);
    EXPECT_EQ(glrec::count("glBindTexture"), 0);
  }
}

// Each text as drawn: its raster position, colour, glyph count and the scissor box around it,
// and whether anything was drawn between it and the text before.
struct ScissoredText {
  double x, y;
  glrec::Rgb color;
  int glyphs = 0;
  double box[4] = {0, 0, 0, 0};
  bool scissored = false;    // glScissor then glEnable(GL_SCISSOR_TEST) before the glyphs
  bool closed = false;       // glDisable(GL_SCISSOR_TEST) after them
  bool drawn_before = false; // a glBegin since the text before
};

std::vector<ScissoredText> scissored_texts(bool &scissor_on_at_a_draw) {
  std::vector<ScissoredText> out;
  glrec::Rgb color{0, 0, 0};
  bool on = false, drawn = true;
  scissor_on_at_a_draw = false;
  for (const glrec::Call &c : glrec::calls()) {
    const std::string fn = c.fn;
    if (fn == "glColor3f")
      color = {c.a[0], c.a[1], c.a[2]};
    if (fn == "glRasterPos2f") {
      out.push_back({c.a[0], c.a[1], color});
      out.back().drawn_before = drawn;
      drawn = false;
    }
    if (fn == "glScissor" && !out.empty())
      std::copy(c.a, c.a + 4, out.back().box);
    if (fn == "glEnable" && c.a[0] == GL_SCISSOR_TEST) {
      on = true;
      if (!out.empty())
        out.back().scissored = out.back().glyphs == 0;
    }
    if (fn == "glDisable" && c.a[0] == GL_SCISSOR_TEST) {
      on = false;
      if (!out.empty())
        out.back().closed = true;
    }
    if (fn == "glutBitmapCharacter" && !out.empty())
      out.back().glyphs++;
    if (fn == "glBegin" || fn == "glClear" || fn == "glutSwapBuffers") {
      scissor_on_at_a_draw = scissor_on_at_a_draw || on;
      drawn = true;
    }
  }
  return out;
}

// At display scale 1 a window resized by its user or a tiling window manager shows the frame
// stretched, as FreeGLUT's own reshape did: the viewport is the window's, and the texts' scissor
// boxes, in window pixels, move and grow with it, so no glyph is cut.
TEST_F(FrameTest, AResizedWindowAtScale1StretchesTheFrameAndItsTextBoxes) {
  testenv::enter();
  layout(1.0, 1);
  window::follow_size(true);
  ASSERT_NE(glrec::glut().reshape_func, nullptr);
  display();
  const std::vector<std::vector<double>> plain = scissor_boxes();
  ASSERT_FALSE(plain.empty());

  glrec::calls().clear();
  glrec::glut().reshape_func(1200, 520);
  EXPECT_EQ(call_texts(0, glrec::calls().size()),
            std::vector<std::string>{call_text("glViewport", {0, 0, 1200, 520})});
  display();
  const std::vector<std::vector<double>> stretched = scissor_boxes();
  ASSERT_EQ(stretched.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "text " << i);
    // The glyphs keep their size, but start where the stretched raster position lands.
    EXPECT_NEAR(stretched[i][0], 2 * (plain[i][0] + 1) - 1, 1.0);
    EXPECT_NEAR(stretched[i][1], 2 * (plain[i][1] + 1 + FONT_DESCENT) - FONT_DESCENT - 1, 1.0);
  }
  EXPECT_EQ(glrec::count("glViewport"), 1) << "the frame's own calls are today's";
}

TEST_F(FrameTest, EveryTextIsDrawnInsideABoxThatHoldsAllItsGlyphsAndOnlyTextIsScissored) {
  const struct {
    double scale;
    int panels; // 0: the no-GPU screen
  } cases[] = {{0.5, 1}, {0.57, 3}, {0.75, 2}, {1.0, 1}, {1.3, 2}, {2.0, 1}, {1.0, 0}, {0.5, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", panels " << c.panels);
    reset_state();
    glrec::clear();
    if (c.panels > 0) {
      layout(c.scale, c.panels);
    } else {
      const PanelSizes sz = size_rule(compute_lines_oneblock(), c.scale, 1);
      g_state.WINDOW_W = sz.window_w;
      g_state.WINDOW_H = sz.window_h;
      g_state._start_cause = StartCause{9, "Driver Not Loaded"}; // cause lines of two colours
    }
    g_state.SHOW_FPS = true;
    g_state.SHOW_HELP = true;
    display();
    bool scissor_on_at_a_draw = true;
    const std::vector<ScissoredText> texts = scissored_texts(scissor_on_at_a_draw);
    ASSERT_FALSE(texts.empty());
    EXPECT_FALSE(scissor_on_at_a_draw) << "bars, markers, the clear and the swap are never cut";
    for (size_t i = 0; i < texts.size(); ++i) {
      const ScissoredText &t = texts[i];
      SCOPED_TRACE(testing::Message() << "text " << i << " at " << t.x << ", " << t.y);
      ASSERT_TRUE(t.scissored && t.closed);
      // The glyphs' pixels, as glBitmap places them, within the window.
      const double gx0 = std::max(0.0, std::floor(t.x));
      const double gy0 = std::max(0.0, std::floor(t.y) - FONT_DESCENT);
      const double gx1 = std::min<double>(g_state.WINDOW_W, std::floor(t.x) + GLYPH_W * t.glyphs);
      const double gy1 =
          std::min<double>(g_state.WINDOW_H, std::floor(t.y) - FONT_DESCENT + FONT_BITMAP_H);
      if (gx0 < gx1 && gy0 < gy1) {
        EXPECT_LE(t.box[0], gx0);
        EXPECT_LE(t.box[1], gy0);
        EXPECT_GE(t.box[0] + t.box[2], gx1);
        EXPECT_GE(t.box[1] + t.box[3], gy1);
      }
      // Mesa keeps gathering glyphs of one colour into its 512 x 32 run while they fit (from
      // the first glyph rightwards, within 8 rows of the first's foot) and draws the run at the
      // next drawing, under the scissor box current then: two texts sharing a run would lose
      // the first's glyphs outside the second's box.
      const ScissoredText &p = texts[i > 0 ? i - 1 : 0];
      if (i > 0 && !t.drawn_before && t.color.r == p.color.r && t.color.g == p.color.g &&
          t.color.b == p.color.b) {
        const double dy = std::floor(t.y) - std::floor(p.y);
        const bool shares = std::floor(t.x) >= std::floor(p.x) && dy >= -8 && dy <= 8;
        EXPECT_FALSE(shares) << "shares Mesa's run with the text before, at " << p.x << ", " << p.y;
      }
    }
  }
}

TEST_F(FrameTest, MeterRefreshesAfterASecondWithFramesOverElapsedTime) {
  layout(1.0, 1);
  g_state._fps_last = 1000.0;
  for (int k = 1; k <= 9; ++k) {
    use_fake_monotonic(1000.0 + 0.1 * k);
    display();
    EXPECT_EQ(g_state._fps_counter, k) << "frame " << k;
    EXPECT_EQ(g_state._fps_value, 0.0) << "frame " << k;
    EXPECT_EQ(g_state._fps_last, 1000.0) << "frame " << k;
  }
  use_fake_monotonic(1001.25);
  display();
  EXPECT_DOUBLE_EQ(g_state._fps_value, 8.0); // 10 frames / 1.25 s
  EXPECT_EQ(g_state._fps_counter, 0);
  EXPECT_EQ(g_state._fps_last, 1001.25);
  // The next frame shows the new value; the refresh happened after the last text was drawn.
  glrec::clear();
  use_fake_monotonic(1001.3);
  display();
  EXPECT_EQ(glrec::texts().back().text, U"FPS: 8.0");
  EXPECT_EQ(g_state._fps_counter, 1);
}

// The meter counts on the monotonic clock: the system time set back an hour between two frames
// changes nothing, and a stall of the process (stopped for ten seconds) is divided by.
TEST_F(FrameTest, MeterIgnoresTheWallClockAndDividesByAStall) {
  layout(1.0, 1);
  g_state._fps_last = 1000.0;
  static double wall = 1.7e9;
  g_clocks.wall = [] { return wall; };
  for (int k = 1; k <= 3; ++k) {
    wall -= 3600.0;
    use_fake_monotonic(1000.0 + 0.25 * k);
    display();
    EXPECT_EQ(g_state._fps_value, 0.0) << "frame " << k;
  }
  wall -= 3600.0;
  use_fake_monotonic(1001.0);
  display();
  EXPECT_DOUBLE_EQ(g_state._fps_value, 4.0); // 4 frames over the 1.0 s since the last refresh
  EXPECT_EQ(g_state._fps_last, 1001.0);

  use_fake_monotonic(1011.0); // stopped for ten seconds
  display();
  EXPECT_DOUBLE_EQ(g_state._fps_value, 0.1);
  EXPECT_EQ(g_state._fps_counter, 0);
}

TEST_F(FrameTest, FrameRateTextHasOneDecimalAndNoFieldWidth) {
  const struct {
    double value;
    std::u32string text;
  } cases[] = {{0.0, U"FPS: 0.0"},
               {7.96, U"FPS: 8.0"},
               {59.96, U"FPS: 60.0"},
               {123.44, U"FPS: 123.4"},
               {1234.5, U"FPS: 1234.5"}};
  for (const auto &c : cases) {
    reset_state();
    glrec::clear();
    layout(1.0, 1);
    g_state._fps_value = c.value;
    g_state._fps_last = 1e18; // no refresh during the frame
    display();
    EXPECT_EQ(glrec::texts().back().text, c.text) << "value " << c.value;
  }
}

TEST_F(FrameTest, APanelNotReadShowsAWordInEmptyBarsAndNoMarker) {
  // Panel 1's look comes from the power watch, from what its reader says (lost, not attached
  // and why, no data), or both (a GPU not read before NVML was let go keeps its word rather
  // than "paused").
  using ostrel::NVMLReader;
  const auto reads = [](NVMLReader &) {};
  using ostrel::ReaderState;
  const auto lost = [](NVMLReader &r) { r.state = ReaderState::lost; };
  const auto refused = [](nvmlReturn_t rc) {
    return [rc](NVMLReader &r) {
      r.state = ReaderState::not_attached;
      r.attach_error = rc;
    };
  };
  const auto no_data = [](NVMLReader &r) { r.state = ReaderState::no_data; };
  const struct {
    std::vector<PanelLook> watch; // empty: the watch is off
    std::function<void(NVMLReader &)> reader;
    std::u32string word;
  } cases[] = {{{PanelLook::live, PanelLook::paused}, reads, U"paused"},
               {{PanelLook::live, PanelLook::asleep}, reads, U"asleep"},
               {{PanelLook::live, PanelLook::waking}, reads, U"waking"},
               {{PanelLook::live, PanelLook::lost}, reads, U"lost"},
               {{}, lost, U"lost"},
               {{PanelLook::live, PanelLook::paused}, lost, U"lost"},
               {{}, refused(NVML_ERROR_NO_PERMISSION), U"no access"},
               {{}, refused(NVML_ERROR_INSUFFICIENT_POWER), U"no power"},
               {{}, refused(NVML_ERROR_UNKNOWN), U"error"},
               {{}, refused(NVML_ERROR_TIMEOUT), U"error"},
               {{}, no_data, U"no data"},
               {{PanelLook::live, PanelLook::paused}, no_data, U"no data"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(show(c.word));
    reset_state();
    glrec::clear();
    layout(1.0, 2);
    // Panel 1 is not read; panel 0 stays live beside it.
    g_state.power.looks = c.watch;
    c.reader(g_state.gpu_readers[1]);
    display();
    const std::vector<glrec::Text> texts = glrec::texts();
    ASSERT_EQ(texts.size(), 2 * (1 + 2 * 6) + 1);
    const glrec::Text *texts1 = &texts[1 + 2 * 6]; // panel 1's header, labels and values
    EXPECT_EQ(texts1[0].text, U"[GPU 1] Test GPU 1");
    const int baselines[] = {440, 410, 380, 350, 320, 290};
    for (size_t k = 0; k < 6; ++k) {
      const glrec::Text &value = texts1[2 + 2 * k];
      EXPECT_EQ(value.text, c.word) << "row " << k << ": " << show(value.text);
      EXPECT_EQ(value.y, baselines[k] - 5.0);
      EXPECT_EQ(value.x, 220 + (340 - 9.0 * c.word.size()) / 2) << "row " << k;
      EXPECT_GE(value.x, 220) << "the word is wider than the bar";
      EXPECT_TRUE(same_color(value.color, COLOR_DIM));
      EXPECT_EQ(texts1[1 + 2 * k].text.back(), U':'); // the labels stay
    }
    // Panel 0: a fill quad and a background per row; panel 1: backgrounds only.
    const std::vector<glrec::Quad> quads = glrec::quads();
    ASSERT_EQ(quads.size(), 2 * 6 + 6);
    for (size_t k = 12; k < quads.size(); ++k) {
      EXPECT_EQ(quads[k].x1, 560) << "quad " << k;
      EXPECT_TRUE(same_color(quads[k].color, COLOR_BAR_BG)) << "quad " << k;
    }
    // The power-limit and VRAM markers of panel 0 only.
    EXPECT_EQ(glrec::lines().size(), 2u);
    for (const glrec::Line &l : glrec::lines())
      EXPECT_LT(l.y1, 240) << "a marker in the panel not read";
  }
}

} // namespace
