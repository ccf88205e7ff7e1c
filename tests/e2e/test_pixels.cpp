// What a user sees: the window's pixels under Xvfb/Mesa for constant simulator readings.
// Probes sit in solid regions (away from text and edges); colours match within a small
// tolerance because 8-bit channels round.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e.hpp"

namespace {

using namespace e2e::palette;

TEST(Pixels, OneGpuBarsMarkersAndWarningColour) {
  // 50 % utilization, 88 of 90 degrees (past 0.9 of the limit), 100 of 200 W.
  const char *scenario = R"({"gpus": [{"name": "Probe", "utilization_gpu": 50,
    "utilization_memory": 10, "temperature_c": 88, "slowdown_temp_c": 90,
    "power_usage_mw": 100000, "enforced_power_limit_mw": 200000, "fan_speed_pct": 40,
    "memory_used_bytes": 6442450944, "memory_total_bytes": 25769803776}]})";
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  // Rows at scale 1.0: utilization bar spans y 191.5..213.5, temperature 161.5..183.5,
  // power 131.5..153.5; bars run from x 220 to 560.
  auto img = v->wait_for_image([](const e2e::Image &i) { return is(i, 250, 200, UTIL); });
  ASSERT_TRUE(img.has_value()) << "utilization fill never appeared";
  // 50 % of 340 pixels: the fill ends at x 390.
  EXPECT_TRUE(is(*img, 385, 196, UTIL));
  EXPECT_TRUE(is(*img, 395, 196, BAR_BG));
  EXPECT_TRUE(is(*img, 540, 196, BAR_BG));
  EXPECT_TRUE(is(*img, 250, 166, WARN));
  EXPECT_TRUE(is(*img, 540, 166, WARN)) << "a temperature past 0.9 of the limit fills in warn";
  EXPECT_TRUE(is(*img, 250, 136, POWER));
  // The power-limit marker: a one-pixel line at the bar's right end, x 560.
  EXPECT_TRUE(is(*img, 559, 140, DIM) || is(*img, 560, 140, DIM))
      << img->at_gl(559, 140) << " " << img->at_gl(560, 140);
  // The VRAM marker at 6 of 24 GiB: x 220 + 340 / 4 = 305, on the VRAM row (baseline 50).
  EXPECT_TRUE(is(*img, 304, 46, DIM) || is(*img, 305, 46, DIM))
      << img->at_gl(304, 46) << " " << img->at_gl(305, 46);
  v->send_signal(SIGTERM);
  EXPECT_TRUE(v->wait_exit(10).has_value());
}

TEST(Pixels, FirstSelectedGpuIsTheBottomPanel) {
  const char *scenario = R"({"gpus": [
    {"name": "Full", "utilization_gpu": 100, "utilization_memory": 0},
    {"name": "Empty", "utilization_gpu": 0, "utilization_memory": 0}]})";
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_EQ(v->window_size(), std::make_pair(600, 480));
  auto img = v->wait_for_image([](const e2e::Image &i) { return is(i, 540, 196, UTIL); });
  ASSERT_TRUE(img.has_value()) << "the bottom panel never showed a full bar";
  EXPECT_TRUE(is(*img, 540, 240 + 196, BAR_BG)) << img->at_gl(540, 436);
  v->send_signal(SIGTERM);
  EXPECT_TRUE(v->wait_exit(10).has_value());
}

} // namespace
