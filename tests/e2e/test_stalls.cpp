// A driver call that hangs: the viewer has one thread, so nothing is handled while the call
// lasts; a key or a signal that came in meanwhile ends it as soon as the call returns, and
// polling goes on at its interval when nothing came. A GPU that NVML reports lost (at the end
// of a stall, or falling off the bus) says "lost" in its panel instead of its last readings, is
// asked again about once a second, and is live again the moment it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

constexpr const char *POWER = "nvmlDeviceGetPowerUsage";
constexpr const char *UTIL = "nvmlDeviceGetUtilizationRates";
constexpr const char *FAN = "nvmlDeviceGetFanSpeed";

// One GPU whose power query stalls `seconds` at 1 s; `stall_extra` adds keys to the stall,
// `gpu_extra` to the GPU.
std::string stalled_gpu(double seconds, const std::string &utilization,
                        const std::string &stall_extra = "", const std::string &gpu_extra = "") {
  return R"({"gpus": [{"name": "Stalling", "utilization_gpu": )" + utilization +
         R"(, "utilization_memory": 10, "temperature_c": 50, "power_usage_mw": 150000,
         "enforced_power_limit_mw": 300000, "fan_speed_pct": 35,
         "memory_used_bytes": 1073741824, "memory_total_bytes": 4294967296,
         "stalls": [{"function": "nvmlDeviceGetPowerUsage", "at_s": 1, "seconds": )" +
         std::to_string(seconds) + stall_extra + "}]" + gpu_extra + "}]}";
}

// What the simulator's trace says about the stall of `function` on `gpu`: whether it has
// begun and ended, and which of that function's calls on that GPU was the stalled one (the call
// line that follows the stall's end line).
struct StallSeen {
  int begun = 0;
  int ended = 0;
  size_t call = SIZE_MAX; // index into trace_call_times(trace, function, gpu)
};

StallSeen stall_in(const std::string &trace, const std::string &function = POWER, int gpu = 0) {
  StallSeen seen;
  size_t calls = 0;
  for (const std::string &line : e2e::read_lines(trace)) {
    std::istringstream in(line);
    double t = 0;
    std::string what;
    std::string name;
    int index = -1;
    if (!(in >> t >> what))
      continue;
    if (what == "stall-begin" || what == "stall-end") {
      if (in >> name >> index && name == function && index == gpu) {
        if (what == "stall-begin") {
          ++seen.begun;
        } else {
          ++seen.ended;
          if (seen.call == SIZE_MAX)
            seen.call = calls;
        }
      }
    } else if (what == function && in >> index && index == gpu) {
      ++calls;
    }
  }
  return seen;
}

// Waits until the simulator says the viewer is inside the stalled call.
bool wait_for_stall(const std::string &trace, const std::string &function = POWER) {
  return e2e::wait_until([&] { return stall_in(trace, function).begun > 0; }, 10);
}

TEST(Stalls, KeyOrSignalDuringAStallEndsTheViewerWhenTheCallReturns) {
  for (const bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "q pressed" : "SIGTERM sent");
    const std::string trace = e2e::temp_path("trace");
    auto v = e2e::Viewer::start(e2e::run_options({}, stalled_gpu(3, "30"), trace));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    ASSERT_TRUE(wait_for_stall(trace)) << "the power query never stalled";
    if (by_key) {
      ASSERT_TRUE(v->press_key('q'));
    } else {
      v->send_signal(SIGTERM);
    }
    const auto status = v->wait_exit(15);
    ASSERT_TRUE(status.has_value()) << "still running after the stall";
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
    const std::string log = v->log();
    EXPECT_EQ(e2e::count_of(log, "INFO: NVML shutdown\n"), 1) << log;
    EXPECT_EQ(e2e::count_of(log, "INFO: Exiting.\n"), 1) << log;

    // The stalled call came back, and no poll followed it: the request was handled at once.
    const auto power = e2e::trace_call_times(trace, POWER, 0);
    const size_t k = stall_in(trace).call;
    ASSERT_LT(k, power.size()) << "no stalled call in the trace";
    const auto util = e2e::trace_call_times(trace, UTIL, 0);
    EXPECT_TRUE(std::none_of(util.begin(), util.end(), [&](double t) { return t > power[k]; }))
        << "a poll started after the stalled call returned";
  }
}

// Pixels of the utilization bar's row that carry the bar's colour: its filled length.
int utilization_fill(const e2e::Image &img) {
  int n = 0;
  for (int x = 220; x < 560; ++x)
    n += bool(e2e::near(img.at_gl(x, 196), 0.2, 0.7, 0.2));
  return n;
}

TEST(Stalls, PollingResumesAtItsIntervalAndValuesMoveAgain) {
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options(
      {"--no-smooth"}, stalled_gpu(2, R"({"wave": {"min": 0, "max": 100, "period_s": 2}})"),
      trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(wait_for_stall(trace));
  // Ten polls after the stalled call has returned.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        const StallSeen seen = stall_in(trace);
        return seen.ended > 0 && seen.call + 10 < e2e::trace_call_times(trace, POWER, 0).size();
      },
      15))
      << "polling did not resume";
  const e2e::Image after = v->grab();
  ASSERT_FALSE(after.empty());
  const int fill = utilization_fill(after);
  EXPECT_TRUE(
      v->wait_for_image([&](const e2e::Image &img) { return utilization_fill(img) != fill; }, 5)
          .has_value())
      << "the utilization bar stopped moving";
  v->send_signal(SIGTERM);
  ASSERT_TRUE(v->wait_exit(10).has_value());

  const auto power = e2e::trace_call_times(trace, POWER, 0);
  const StallSeen seen = stall_in(trace);
  EXPECT_EQ(seen.begun, 1);
  EXPECT_EQ(seen.ended, 1);
  const size_t k = seen.call;
  ASSERT_LT(k + 10, power.size());
  // Exactly one stall, and no burst of catch-up polls behind it. The poll right after the
  // stalled one may follow at once: the interval counts from the start of the stalled pass.
  for (size_t i = k + 2; i < power.size(); ++i)
    EXPECT_GE(power[i] - power[i - 1], 0.04 - 0.002) << "poll " << i;
  for (size_t i = 1; i < k; ++i)
    EXPECT_LT(power[i] - power[i - 1], 1.0) << "poll " << i;
}

TEST(Stalls, AStallEndingInALostGpuShowsLostAndTheGpuIsAskedAboutOnceASecond) {
  const std::string trace = e2e::temp_path("trace");
  // Every series answers once, then fails with GPU_IS_LOST (15) for ever; the fan query, the
  // first call that comes after the first poll has read utilization, temperature and power,
  // stalls and fails with it too. Counted in calls rather than seconds, so that one poll gets
  // through however long the start-up takes. The attach takes the one memory answer.
  const std::string scenario = R"({"gpus": [{"name": "Stalling", "enforced_power_limit_mw": 300000,
      "utilization_gpu": [40, {"error": 15}], "utilization_memory": [10, {"error": 15}],
      "temperature_c": [50, {"error": 15}], "power_usage_mw": [150000, {"error": 15}],
      "fan_speed_pct": [35, {"error": 15}], "memory_used_bytes": [1073741824, {"error": 15}],
      "memory_total_bytes": [4294967296, {"error": 15}],
      "stalls": [{"function": "nvmlDeviceGetFanSpeed", "at_s": 0, "seconds": 1, "error": 15}]}]})";
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(wait_for_stall(trace, FAN));
  // After the stall: one poll with nothing but "GPU is lost" marks the GPU lost; from then on
  // it is asked about once a second, not at every poll.
  std::vector<double> after;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        const auto util = e2e::trace_call_times(trace, UTIL, 0);
        const auto fan = e2e::trace_call_times(trace, FAN, 0);
        const size_t k = stall_in(trace, FAN).call;
        if (k >= fan.size())
          return false;
        after.clear();
        std::copy_if(util.begin(), util.end(), std::back_inserter(after),
                     [&](double t) { return t > fan[k]; });
        return after.size() >= 5;
      },
      20))
      << "polling did not go on after the GPU was lost";
  // The first call after the stall finds it lost; each later one waits its second.
  for (size_t i = 2; i < after.size(); ++i)
    EXPECT_GE(after[i] - after[i - 1], 1.0 - 0.002) << "call " << i;
  EXPECT_TRUE(v->wait_for_log(
      "ERROR: GPU 0 (Stalling, bus id 00000000:01:00.0) is lost: NVML reports it gone; its "
      "panel shows \"lost\" and it is asked again every 1 s."))
      << v->log();
  const auto drawn = v->wait_for_image([](const e2e::Image &i) { return e2e::shows_lost(i); }, 5);
  ASSERT_TRUE(drawn.has_value()) << "the panel does not say lost";
  ASSERT_TRUE(v->running());
  // Its last readings are gone: no utilization or power fill.
  EXPECT_EQ(utilization_fill(*drawn), 0);
  EXPECT_TRUE(e2e::near(drawn->at_gl(380, 140), 0.15, 0.15, 0.15)) << drawn->at_gl(380, 140);
  EXPECT_EQ(e2e::count_of(v->log(), " is lost: "), 1) << v->log();
  v->press_key('q');
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
}

// Two GPUs; GPU 1 falls off the bus at 4 s and is reset at 10 s. Meanwhile GPU 0's panel stays
// live and GPU 1's says "lost", the ERROR line naming the bus id asked at attach; when it
// answers again its panel is live at once.
TEST(Stalls, AGpuLostInTheSimulatorShowsLostBesideALivePanelAndIsLiveWhenItAnswers) {
  const std::string trace = e2e::temp_path("trace");
  const std::string gpu = R"("utilization_memory": 10, "temperature_c": 50,
      "power_usage_mw": 150000, "enforced_power_limit_mw": 300000, "fan_speed_pct": 35,
      "memory_used_bytes": 1073741824, "memory_total_bytes": 4294967296)";
  const std::string scenario =
      R"({"gpus": [{"name": "Steady", "utilization_gpu": 50, )" + gpu +
      R"(}, {"name": "Falling", "utilization_gpu": 70, "lost_at_s": 4, "back_at_s": 10, )" + gpu +
      "}]}";
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  // 50 % fills panel 0's utilization bar to x 390, 70 % panel 1's to x 458.
  const auto live0 = [](const e2e::Image &i) {
    return e2e::dim_word(i, 0).pixels == 0 && e2e::near(i.at_gl(385, 196), 0.2, 0.7, 0.2) &&
           e2e::near(i.at_gl(395, 196), 0.15, 0.15, 0.15);
  };
  const auto live1 = [](const e2e::Image &i) {
    return e2e::dim_word(i, 1).pixels == 0 && e2e::near(i.at_gl(453, 436), 0.2, 0.7, 0.2);
  };

  EXPECT_TRUE(v->wait_for_log("ERROR: GPU 1 (Falling, bus id 00000000:02:00.0) is lost: NVML "
                              "reports it gone; its panel shows \"lost\" and it is asked again "
                              "every 1 s.",
                              20))
      << v->log();
  EXPECT_TRUE(
      v->wait_for_image([&](const e2e::Image &i) { return e2e::shows_lost(i, 1) && live0(i); }, 5))
      << "GPU 1 does not say lost beside a live GPU 0";
  ASSERT_TRUE(v->wait_for_log("INFO: GPU 1 (Falling) answers again: its panel is live.", 20))
      << v->log();
  EXPECT_TRUE(v->wait_for_image([&](const e2e::Image &i) { return live1(i) && live0(i); }, 5))
      << "GPU 1 is not live again";

  // While lost, GPU 1 was asked about once a second; GPU 0 at every poll.
  const std::vector<double> util1 = e2e::trace_call_times(trace, UTIL, 1);
  const std::vector<double> util0 = e2e::trace_call_times(trace, UTIL, 0);
  const std::optional<double> init = e2e::trace_start(trace);
  ASSERT_TRUE(init.has_value());
  const auto in_loss = [&](const std::vector<double> &t) {
    return e2e::count_between(t, *init + 5.0, *init + 9.0);
  };
  EXPECT_LE(in_loss(util1), 5) << "asked more than about once a second";
  EXPECT_GE(in_loss(util1), 2) << "not asked again";
  EXPECT_GE(in_loss(util0), 40) << "GPU 0 was not polled on";
  v->press_key('q');
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
  EXPECT_EQ(e2e::count_of(v->log(), " is lost: "), 1) << v->log();
}

} // namespace
