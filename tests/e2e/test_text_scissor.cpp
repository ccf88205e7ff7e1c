// Each text is drawn inside a scissor box around its glyphs (render/primitives.cpp), which must
// change no pixel: the same frames with the scissor calls taken out by a preloaded library
// (tools/no-scissor) are compared with them pixel for pixel, at the scales the other end-to-end
// tests use and at those between where Mesa's software renderer rounds differently.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e.hpp"

namespace {

// Values of every kind: a name longer than the window, a warning temperature, full and empty
// bars, rows never read ("N/A").
const std::string kFirstGpu =
    R"({"name": "NVIDIA GeForce RTX 4090 with a name long enough to run past the edge",
   "utilization_gpu": 37, "utilization_memory": 12, "temperature_c": 71, "slowdown_temp_c": 90,
   "power_usage_mw": 212345, "enforced_power_limit_mw": 300000, "fan_speed_pct": 55,
   "memory_used_bytes": 7442450944, "memory_total_bytes": 25769803776})";
const std::string kOneGpu = R"({"gpus": [)" + kFirstGpu + "]}";
const std::string kThreeGpus = R"({"gpus": [)" + kFirstGpu + R"(,
  {"name": "Second", "utilization_gpu": 100, "temperature_c": 88, "slowdown_temp_c": 90,
   "memory_used_bytes": 25769803776, "memory_total_bytes": 25769803776},
  {"name": "Third", "utilization_gpu": 3}]})";
const std::string kNoGpu = R"({"gpus": []})";

// The window's picture once it stops changing, help overlay on, frame-rate text off.
e2e::Image settled_frame(const std::string &scale, const std::string &scenario, bool scissor) {
  e2e::RunOptions opts = e2e::run_options({"--no-smooth", "--scale", scale}, scenario);
  if (!scissor)
    opts.extra_env.emplace_back("LD_PRELOAD", OSTREL_NO_SCISSOR);
  auto v = e2e::Viewer::start(opts);
  if (!v->wait_for_window())
    return {};
  v->press_key(XK_f);
  v->press_key(XK_h);
  e2e::Image last = v->grab();
  // Constant readings: two grabs alike, half a second after the keys, are the settled frame.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i < 3 ? 200 : 100));
    e2e::Image now = v->grab();
    if (i >= 2 && now.w == last.w && now.h == last.h && now.rgb == last.rgb)
      break;
    last = std::move(now);
  }
  v->press_key(XK_q);
  v->wait_exit();
  return last;
}

TEST(TextScissor, EveryPixelIsTheSameWithoutTheScissorBox) {
  const struct {
    const char *scale;
    const std::string &scenario;
    const char *resources; // the desktop's; "Xft.dpi: 192" shows the frame twice as large
  } cases[] = {{"0.5", kThreeGpus, ""},
               {"0.57", kThreeGpus, ""},
               {"0.75", kThreeGpus, ""},
               {"1", kThreeGpus, ""},
               {"1.3", kThreeGpus, ""},
               {"2", kOneGpu, ""},
               {"0.75", kNoGpu, ""},
               {"1", kNoGpu, ""},
               {"0.75", kOneGpu, "Xft.dpi: 192"},
               {"1", kOneGpu, "Xft.dpi: 192"},
               {"1", kNoGpu, "Xft.dpi: 192"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "--scale " << c.scale << ", resources \"" << c.resources
                                    << "\", " << c.scenario);
    e2e::set_x_resources(c.resources);
    const e2e::Image with = settled_frame(c.scale, c.scenario, true);
    const e2e::Image without = settled_frame(c.scale, c.scenario, false);
    ASSERT_FALSE(with.empty());
    ASSERT_EQ(with.w, without.w);
    ASSERT_EQ(with.h, without.h);
    if (*c.resources) { // the frame shown twice as large: at least 2 x 450 pixels wide
      EXPECT_GE(with.w, 900) << "not magnified";
    }
    int differ = 0, first = -1;
    for (size_t i = 0; i < with.rgb.size(); ++i) {
      if (with.rgb[i] != without.rgb[i]) {
        differ++;
        if (first < 0)
          first = static_cast<int>(i);
      }
    }
    EXPECT_EQ(differ, 0) << "first at x " << first % with.w << ", " << first / with.w
                         << " from the top: " << with.at(first % with.w, first / with.w)
                         << " against " << without.at(first % with.w, first / with.w);
  }
  e2e::set_x_resources("");
}

} // namespace
