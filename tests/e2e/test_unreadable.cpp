// A GPU that cannot be read says so in its panel, in the grey word of a panel not read, instead
// of readings NVML never gave: one whose attach is refused says why ("no access", "no power",
// "error") with one WARNING, is tried again every few seconds and is live once it attaches; one
// that answers only errors says "no data" within about 1.5 s, with one WARNING naming its bus
// id, and is live at its first answer; one that keeps going "no data" and back is summed up
// rather than logged at each change. The other GPU stays live beside it throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

// A word of `glyphs` code points of 9 px, centred in the bar: its ink spans more than all but
// one glyph and at most all of them.
bool shows_word_of(const e2e::Image &img, int panel, int glyphs) {
  const int width = e2e::dim_word(img, panel).width();
  return width > (glyphs - 1) * 9 && width <= glyphs * 9;
}

// Both GPUs read the same but for their utilization: 50 % fills panel 0's bar to x 390, 70 %
// panel 1's to x 458.
const std::string GPU_FIELDS = R"("utilization_memory": 10, "temperature_c": 50,
    "power_usage_mw": 150000, "enforced_power_limit_mw": 300000, "fan_speed_pct": 35,
    "memory_used_bytes": 1073741824, "memory_total_bytes": 4294967296)";
std::string two_gpus(const std::string &second) {
  return R"({"gpus": [{"name": "Steady", "utilization_gpu": 50, )" + GPU_FIELDS +
         R"(}, {"utilization_gpu": 70, )" + GPU_FIELDS + ", " + second + "}]}";
}
bool live0(const e2e::Image &i) {
  return e2e::dim_word(i, 0).pixels == 0 && e2e::near(i.at_gl(385, 196), 0.2, 0.7, 0.2) &&
         e2e::near(i.at_gl(395, 196), 0.15, 0.15, 0.15);
}
bool live1(const e2e::Image &i) {
  return e2e::dim_word(i, 1).pixels == 0 && e2e::near(i.at_gl(453, 436), 0.2, 0.7, 0.2) &&
         e2e::near(i.at_gl(463, 436), 0.15, 0.15, 0.15);
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times of the calls of `function` on `gpu` in a simulator trace that returned `result`.
std::vector<double> calls_returning(const std::string &trace, const std::string &function, int gpu,
                                    int result) {
  std::vector<double> times;
  for (const std::string &line : e2e::read_lines(trace)) {
    std::istringstream in(line);
    double t = 0;
    std::string name, arrow;
    int index = -1, rc = -1;
    if (in >> t >> name >> index >> arrow >> rc && name == function && index == gpu &&
        arrow == "->" && rc == result)
      times.push_back(t);
  }
  return times;
}

TEST(Unreadable, AGpuRefusedAtAttachSaysWhyWithOneWarning) {
  const struct {
    int code;
    const char *text;                                 // NVML's
    int glyphs;                                       // of the panel's word
  } cases[] = {{4, "Insufficient Permissions", 9},    // "no access"
               {8, "Insufficient External Power", 8}, // "no power"
               {999, "Unknown Error", 5}};            // "error"
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string trace = e2e::temp_path("trace");
    auto v = e2e::Viewer::start(e2e::run_options(
        {"--no-smooth"},
        two_gpus(R"("name": "Guarded", "handle_error": )" + std::to_string(c.code)), trace));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    const std::string warning = "WARNING: GPU 1 cannot be attached: NVML says \"" +
                                std::string(c.text) +
                                "\"; its panel says why, and the attach is tried again every 3 s.";
    EXPECT_TRUE(v->wait_for_log(warning, 10)) << v->log();
    EXPECT_TRUE(v->wait_for_image(
        [&](const e2e::Image &i) { return shows_word_of(i, 1, c.glyphs) && live0(i); }, 5))
        << "GPU 1 does not say why beside a live GPU 0";
    // Two tries more, and still one line.
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          return e2e::trace_call_times(trace, "nvmlDeviceGetHandleByIndex_v2", 1).size() >= 3;
        },
        10));
    v->press_key('q');
    ASSERT_TRUE(v->wait_exit(10).has_value());
    EXPECT_EQ(e2e::count_of(v->log(), " cannot be attached: "), 1) << v->log();
    EXPECT_EQ(e2e::count_of(v->log(), "NVML ready for GPU 1"), 0) << v->log();
    EXPECT_EQ(e2e::count_of(v->log(), "INFO: Monitoring GPUs: 0(Steady), 1(GPU 1)\n"), 1)
        << v->log();
  }
}

TEST(Unreadable, AGpuRefusedAtAttachIsLiveOnceItAttaches) {
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options(
      {"--no-smooth"},
      two_gpus(R"("name": "Guarded", "handle_error": 4, "handle_error_until_s": 4)"), trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_TRUE(
      v->wait_for_image([&](const e2e::Image &i) { return shows_word_of(i, 1, 9) && live0(i); }, 5))
      << "GPU 1 does not say \"no access\"";
  ASSERT_TRUE(v->wait_for_log("INFO: NVML ready for GPU 1 (Guarded); its panel is live.", 15))
      << v->log();
  EXPECT_TRUE(v->wait_for_image([&](const e2e::Image &i) { return live1(i) && live0(i); }, 3))
      << "GPU 1 is not live once attached";
  v->press_key('q');
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::string log = v->log();
  EXPECT_EQ(e2e::count_of(log, "WARNING: GPU 1 cannot be attached: NVML says \"Insufficient "
                               "Permissions\"; its panel says why, and the attach is tried "
                               "again every 3 s.\n"),
            1)
      << log;
  EXPECT_EQ(e2e::count_of(log, " WARNING: "), 1) << log;
  // One handle query per try, a few seconds apart: at attach, about 3 s and 6 s after it.
  const std::vector<double> tries =
      e2e::trace_call_times(trace, "nvmlDeviceGetHandleByIndex_v2", 1);
  ASSERT_GE(tries.size(), 2u);
  EXPECT_LE(tries.size(), 3u);
  for (size_t k = 1; k < tries.size(); ++k)
    EXPECT_GE(tries[k] - tries[k - 1], 3.0 - 0.05) << "try " << k;
}

TEST(Unreadable, AGpuAnsweringOnlyErrorsSaysNoDataAndIsLiveAtItsFirstAnswer) {
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options(
      {"--no-smooth"},
      two_gpus(R"("name": "Failing", "failing": {"from_s": 3, "to_s": 9, "error": 999})"), trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(v->wait_for_image([&](const e2e::Image &i) { return live1(i) && live0(i); }, 5));

  // "no data" (seven glyphs) in panel 1, within about 1.5 s of its first failed query: a
  // second of failures, a poll and a frame, and the harness's grab.
  double seen = 0;
  EXPECT_TRUE(v->wait_for_image(
      [&](const e2e::Image &i) {
        seen = monotonic_now();
        return shows_word_of(i, 1, 7) && live0(i);
      },
      10))
      << "GPU 1 does not say \"no data\" beside a live GPU 0";
  const std::vector<double> failed =
      calls_returning(trace, "nvmlDeviceGetUtilizationRates", 1, 999);
  ASSERT_FALSE(failed.empty());
  EXPECT_LE(seen - failed.front(), 1.5 + 0.3) << "the word came late";
  EXPECT_TRUE(v->wait_for_log(
      "WARNING: GPU 1 (Failing, bus id 00000000:02:00.0) answers only errors: every query failed "
      "for over 1 s, the last with \"Unknown Error\"; its panel shows \"no data\" and it is "
      "asked again every 1 s.",
      3))
      << v->log();

  ASSERT_TRUE(v->wait_for_log("INFO: GPU 1 (Failing) answers again: its panel is live.", 15))
      << v->log();
  EXPECT_TRUE(v->wait_for_image([&](const e2e::Image &i) { return live1(i) && live0(i); }, 3))
      << "GPU 1 is not live again";
  v->press_key('q');
  ASSERT_TRUE(v->wait_exit(10).has_value());
  EXPECT_EQ(e2e::count_of(v->log(), " WARNING: "), 1) << v->log();

  // While it said "no data" it was asked about once a second; GPU 0 at every poll.
  const std::optional<double> init = e2e::trace_start(trace);
  ASSERT_TRUE(init.has_value());
  const auto in_spell = [&](const std::vector<double> &t) {
    return e2e::count_between(t, *init + 5.0, *init + 8.5);
  };
  const auto util1 = e2e::trace_call_times(trace, "nvmlDeviceGetUtilizationRates", 1);
  const auto util0 = e2e::trace_call_times(trace, "nvmlDeviceGetUtilizationRates", 0);
  EXPECT_LE(in_spell(util1), 5) << "asked more than about once a second";
  EXPECT_GE(in_spell(util1), 2) << "not asked again";
  EXPECT_GE(in_spell(util0), 40) << "GPU 0 was not polled on";
}

TEST(Unreadable, AFlappingGpuIsSummedUpInsteadOfALinePerChange) {
  // GPU 1 answers one call in 28 of each poll query: live for about a second, then "no data",
  // asked once a second, live again at the next answer: a change every second or two.
  std::string flapping = "[";
  for (int call = 0; call < 28 * 40; ++call)
    flapping += call % 28 ? R"({"error": 999}, )" : "50, ";
  flapping += "50]";
  const std::string scenario = R"({"gpus": [{"name": "Steady", "utilization_gpu": 50, )" +
                               GPU_FIELDS + R"(}, {"name": "Flappy", "utilization_gpu": )" +
                               flapping + R"(, "utilization_memory": 10, "temperature_c": )" +
                               flapping + R"(, "power_usage_mw": )" + flapping +
                               R"(, "fan_speed_pct": )" + flapping +
                               R"(, "memory_used_bytes": {"error": 999}}]})";
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  // Twenty seconds of it.
  const auto answers = [&] {
    return calls_returning(trace, "nvmlDeviceGetUtilizationRates", 1, 0);
  };
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        const std::vector<double> a = answers();
        return a.size() >= 2 && a.back() - a.front() >= 20.0;
      },
      60));
  v->press_key('q');
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::string log = v->log();
  ASSERT_GE(answers().size(), 7u) << "GPU 1 did not flap";
  // Five changes line by line (three "no data", two "answers again"), then one line that sums
  // them up; the next is due a minute later.
  EXPECT_EQ(e2e::count_of(log, "GPU 1 (Flappy, bus id 00000000:02:00.0) answers only errors"), 3)
      << log;
  EXPECT_EQ(e2e::count_of(log, "GPU 1 (Flappy) answers again"), 2) << log;
  EXPECT_EQ(e2e::count_of(log, "WARNING: GPU 1 (Flappy) went no data/live 6 times in "), 1) << log;
  EXPECT_EQ(e2e::count_of(log, ": GPU 1 (Flappy"), 6) << "lines about it";
}

} // namespace
