// Readings a GPU does not give, in real pixels: "N/A" in an empty bar for a metric NVML never
// answered, beside the live rows of the same panel, and in every row of a GPU that answers every
// query "Not Supported"; the watts written over an empty bar where no power limit is known; a
// power limit that changes while the viewer runs, and one whose query fails once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e::palette;

// Row baselines of a panel at scale 1.0, from the panel's bottom; panel i starts at 240 i.
constexpr int UTIL_ROW = 200, TEMP_ROW = 170, POWER_ROW = 140, MEM_UTIL_ROW = 110, FAN_ROW = 80,
              VRAM_ROW = 50;

// Where the value text of a row lies: the leftmost and rightmost columns of text-coloured
// pixels inside the row's bar (x 220 to 560, y from the baseline - 8 to + 13).
struct Span {
  int first = 10000, last = -1;
  bool any() const { return last >= 0; }
};
Span text_span(const e2e::Image &img, int baseline) {
  Span s;
  for (int y = baseline - 8; y <= baseline + 13; ++y) {
    for (int x = 220; x < 560; ++x) {
      if (is(img, x, y, TEXT)) {
        s.first = std::min(s.first, x);
        s.last = std::max(s.last, x);
      }
    }
  }
  return s;
}

// "N/A" is three 9-pixel cells centred in the bar (x 376.5 to 403.5); every number the rows
// write is at least seven cells (358.5 to 421.5), its unit reaching past x 412.
bool reads_na(const e2e::Image &img, int baseline) {
  const Span s = text_span(img, baseline);
  return s.any() && s.first >= 375 && s.last <= 405;
}
bool reads_number(const e2e::Image &img, int baseline) {
  const Span s = text_span(img, baseline);
  return s.any() && s.last > 410;
}
// Nothing filled: the bar's background at both ends (the text lies between).
bool empty_bar(const e2e::Image &img, int baseline) {
  return is(img, 250, baseline - 4, BAR_BG) && is(img, 540, baseline - 4, BAR_BG);
}
bool power_marker(const e2e::Image &img, int baseline) {
  return is(img, 559, baseline, DIM) || is(img, 560, baseline, DIM);
}
// The rightmost column of the power fill in a row (219: none).
int power_fill_end(const e2e::Image &img, int baseline) {
  int x = 559;
  while (x >= 220 && !is(img, x, baseline - 4, POWER))
    --x;
  return x;
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times and return codes of the calls of `function` on GPU 0 in a simulator trace.
std::vector<std::pair<double, int>> calls_of(const std::string &trace,
                                             const std::string &function) {
  std::vector<std::pair<double, int>> calls;
  for (const std::string &line : e2e::read_lines(trace)) {
    std::istringstream in(line);
    double t = 0;
    std::string name, arrow;
    int index = -1, rc = -1;
    if (in >> t >> name >> index >> arrow >> rc && name == function && index == 0 && arrow == "->")
      calls.emplace_back(t, rc);
  }
  return calls;
}

// GPU 0: a MIG parent (utilization not supported). GPU 1: a laptop GPU without a power
// sensor. GPU 2: a unified-memory GPU, no memory information and no power limit.
const char *PARTIAL = R"({"gpus": [
  {"name": "MIG parent", "utilization_gpu": null, "utilization_memory": null,
   "temperature_c": 50, "slowdown_temp_c": 90, "power_usage_mw": 100000,
   "enforced_power_limit_mw": 200000, "fan_speed_pct": null,
   "memory_used_bytes": 6442450944, "memory_total_bytes": 25769803776},
  {"name": "No power sensor", "utilization_gpu": 50, "utilization_memory": 10,
   "temperature_c": 60, "slowdown_temp_c": 90, "power_usage_mw": null,
   "enforced_power_limit_mw": 80000, "fan_speed_pct": null,
   "memory_used_bytes": 1073741824, "memory_total_bytes": 8589934592},
  {"name": "Unified memory", "utilization_gpu": 50, "utilization_memory": 10,
   "temperature_c": 60, "slowdown_temp_c": 90, "power_usage_mw": 30000,
   "enforced_power_limit_mw": null, "power_management_limit_mw": null, "fan_speed_pct": null,
   "memory_used_bytes": null, "memory_total_bytes": null}]})";

TEST(Readings, NeverGivenReadsNABesideLiveRowsAndNoLimitLeavesTheWattsOverAnEmptyBar) {
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, PARTIAL));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_EQ(v->window_size(), std::make_pair(600, 720));
  constexpr int P1 = 240, P2 = 480; // panel offsets
  // Once every live row has its reading: GPU 0's power half filled, GPU 1's and GPU 2's
  // utilization half filled.
  auto img = v->wait_for_image([](const e2e::Image &i) {
    return is(i, 385, POWER_ROW - 4, POWER) && is(i, 385, P1 + UTIL_ROW - 4, UTIL) &&
           is(i, 385, P2 + UTIL_ROW - 4, UTIL);
  });
  ASSERT_TRUE(img.has_value()) << "the live rows never filled";
  const e2e::Image &i = *img;

  // GPU 0: utilization and memory utilization "N/A" in empty bars; temperature and power live.
  EXPECT_TRUE(reads_na(i, UTIL_ROW)) << "utilization of a MIG parent";
  EXPECT_TRUE(empty_bar(i, UTIL_ROW));
  EXPECT_TRUE(reads_na(i, MEM_UTIL_ROW)) << "memory utilization comes with utilization";
  EXPECT_TRUE(empty_bar(i, MEM_UTIL_ROW));
  EXPECT_TRUE(is(i, 250, TEMP_ROW - 4, TEMP));
  EXPECT_TRUE(reads_number(i, TEMP_ROW));
  EXPECT_TRUE(reads_number(i, POWER_ROW));
  EXPECT_TRUE(power_marker(i, POWER_ROW));

  // GPU 1: power "N/A" in an empty bar and no limit marker, though its limit is known.
  EXPECT_TRUE(reads_na(i, P1 + POWER_ROW)) << "power of a GPU without a sensor";
  EXPECT_TRUE(empty_bar(i, P1 + POWER_ROW));
  EXPECT_FALSE(power_marker(i, P1 + POWER_ROW));
  EXPECT_TRUE(reads_number(i, P1 + UTIL_ROW));

  // GPU 2: 30 W against no known limit: written, over an empty bar, without a marker (the
  // limit's fallback of 1 W once filled the whole bar).
  EXPECT_TRUE(reads_number(i, P2 + POWER_ROW)) << "the watts are still written";
  EXPECT_TRUE(empty_bar(i, P2 + POWER_ROW)) << "a full bar would read as at the limit";
  EXPECT_FALSE(power_marker(i, P2 + POWER_ROW));
  if (HasFailure())
    i.save_ppm(e2e::temp_path("readings.ppm"));
  v->send_signal(SIGTERM);
  EXPECT_TRUE(v->wait_exit(10).has_value());
}

TEST(Readings, APowerLimitThatMovesMovesTheFill) {
  // 100 W throughout; the enforced limit answers 200 W at the attach and at the next ask, then
  // 100 W twice, then 400 W: the fill goes from half to full to a quarter.
  const char *scenario = R"({"gpus": [{"name": "Laptop", "utilization_gpu": 40,
    "utilization_memory": 10, "temperature_c": 50, "power_usage_mw": 100000,
    "enforced_power_limit_mw": [200000, 200000, 100000, 100000, 400000]}]})";
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  const int y = POWER_ROW - 4;
  // The edge of the fill: 220 + 340 x 100 / limit.
  EXPECT_TRUE(v->wait_for_image(
      [&](const e2e::Image &i) { return is(i, 385, y, POWER) && is(i, 395, y, BAR_BG); }, 5))
      << "never half filled at 200 W";
  EXPECT_TRUE(v->wait_for_image([&](const e2e::Image &i) { return is(i, 555, y, POWER); }, 5))
      << "the fill did not follow the limit down to 100 W";
  auto quarter = v->wait_for_image(
      [&](const e2e::Image &i) { return is(i, 300, y, POWER) && is(i, 310, y, BAR_BG); }, 5);
  EXPECT_TRUE(quarter.has_value()) << "the fill did not follow the limit up to 400 W";
  if (quarter) {
    EXPECT_TRUE(power_marker(*quarter, POWER_ROW)) << "the marker stays at the bar's end";
  }
  v->send_signal(SIGTERM);
  ASSERT_TRUE(v->wait_exit(10).has_value());

  // Asked again about once a second, not at every poll.
  const auto asks = e2e::trace_call_times(trace, "nvmlDeviceGetEnforcedPowerLimit", 0);
  ASSERT_GE(asks.size(), 5u);
  for (size_t k = 1; k < asks.size(); ++k)
    EXPECT_GE(asks[k] - asks[k - 1], 0.95) << "ask " << k;
}

TEST(Readings, AGpuAnsweringEveryQueryNotSupportedReadsNAInEveryRowAndNotNoData) {
  // GPU 0 gives every reading; GPU 1 no series at all, so every query says "Not Supported";
  // GPU 2 only its memory.
  const char *scenario = R"({"gpus": [
    {"name": "Plain", "utilization_gpu": 50, "utilization_memory": 10, "temperature_c": 50,
     "slowdown_temp_c": 90, "power_usage_mw": 100000, "enforced_power_limit_mw": 200000,
     "fan_speed_pct": 40, "memory_used_bytes": 1073741824, "memory_total_bytes": 4294967296},
    {"name": "Unsupported"},
    {"name": "Memory only", "memory_used_bytes": 1073741824,
     "memory_total_bytes": 4294967296}]})";
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  // Well past the second of failures after which a GPU would say "no data".
  ASSERT_TRUE(e2e::wait_until([&] {
    const auto asks = e2e::trace_call_times(trace, "nvmlDeviceGetUtilizationRates", 1);
    return asks.size() >= 2 && asks.back() - asks.front() > 2.0;
  }));
  const double asked_by = monotonic_now();
  auto img = v->wait_for_image([&](const e2e::Image &i) {
    return monotonic_now() > asked_by + 0.6 && is(i, 385, UTIL_ROW - 4, UTIL);
  });
  ASSERT_TRUE(img.has_value()) << "GPU 0 never filled";
  const e2e::Image &i = *img;
  constexpr int P1 = 240, P2 = 480; // panel offsets
  EXPECT_EQ(e2e::dim_word(i, 1).pixels, 0) << "GPU 1 shows a word instead of its rows";
  EXPECT_EQ(e2e::dim_word(i, 2).pixels, 0) << "GPU 2 shows a word instead of its rows";
  for (const int row : {UTIL_ROW, TEMP_ROW, POWER_ROW, MEM_UTIL_ROW, FAN_ROW, VRAM_ROW}) {
    SCOPED_TRACE("row at " + std::to_string(row));
    EXPECT_TRUE(reads_na(i, P1 + row));
    EXPECT_TRUE(empty_bar(i, P1 + row));
    if (row == VRAM_ROW) {
      EXPECT_TRUE(reads_number(i, P2 + row)) << "the memory that answers";
      EXPECT_FALSE(is(i, 250, P2 + row - 4, BAR_BG)) << "its bar filled";
    } else {
      EXPECT_TRUE(reads_na(i, P2 + row));
      EXPECT_TRUE(empty_bar(i, P2 + row));
    }
  }
  EXPECT_TRUE(reads_number(i, UTIL_ROW)) << "GPU 0 live beside them";
  if (HasFailure())
    i.save_ppm(e2e::temp_path("not-supported.ppm"));
  v->press_key('q');
  ASSERT_TRUE(v->wait_exit(10).has_value());
  EXPECT_EQ(e2e::count_of(v->log(), " WARNING: "), 0) << v->log();
  EXPECT_EQ(e2e::count_of(v->log(), "no data"), 0) << v->log();
}

TEST(Readings, OneFailedLimitQueryMovesNoPixelOfThePowerFill) {
  // 70 W against an enforced limit of 80 W, whose fifth ask (about 4 s in) times out; the
  // management limit, 140 W, would halve the fill.
  const char *scenario = R"({"gpus": [{"name": "Laptop", "utilization_gpu": 40,
    "utilization_memory": 10, "temperature_c": 50, "power_usage_mw": 70000,
    "enforced_power_limit_mw": [80000, 80000, 80000, 80000, {"error": 10}, 80000],
    "power_management_limit_mw": 140000}]})";
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  const char *const ENFORCED = "nvmlDeviceGetEnforcedPowerLimit";
  // The fill's end at 220 + 340 x 70 / 80.
  const int end = 220 + 340 * 70 / 80;
  ASSERT_TRUE(v->wait_for_image(
      [&](const e2e::Image &i) { return std::abs(power_fill_end(i, POWER_ROW) - end) <= 1; }, 5))
      << "never filled to 70 W of 80 W";
  // Frames until the ask after the failed one.
  std::vector<std::pair<double, int>> frames; // grab time, end of the fill
  const double give_up = monotonic_now() + 10;
  while (calls_of(trace, ENFORCED).size() < 6 && monotonic_now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const e2e::Image i = v->grab();
    frames.emplace_back(monotonic_now(), power_fill_end(i, POWER_ROW));
    if (frames.back().second != frames.front().second)
      i.save_ppm(e2e::temp_path("moved.ppm"));
  }
  v->send_signal(SIGTERM);
  ASSERT_TRUE(v->wait_exit(10).has_value());

  const auto asks = calls_of(trace, ENFORCED);
  ASSERT_GE(asks.size(), 6u);
  const auto failed = asks[4], next = asks[5];
  ASSERT_EQ(failed.second, 10) << "the fifth ask timed out";
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(std::abs(frames.front().second - end), 1);
  // The frames drawn between the failed ask and the next one (a redraw comes at least every
  // half second) are the ones that would show another limit.
  long between = 0;
  for (const auto &[t, fill_end] : frames) {
    EXPECT_EQ(fill_end, frames.front().second)
        << "at " << t - failed.first << " s after the failure";
    between += t > failed.first + 0.6 && t < next.first;
  }
  EXPECT_GE(between, 2) << "too few frames after the failed ask to tell";
}

} // namespace
