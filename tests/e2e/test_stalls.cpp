// A driver call that hangs: the viewer has one thread, so nothing is handled while the call
// lasts; a key or a signal that came in meanwhile ends it as soon as the call returns, polling
// goes on at its interval when nothing came, and a stall that ends with the GPU lost leaves
// the last good readings on the screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

constexpr const char *POWER = "nvmlDeviceGetPowerUsage";
constexpr const char *UTIL = "nvmlDeviceGetUtilizationRates";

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

off_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits until the trace has stopped growing for half a second: the viewer is inside the
// stalled call (it polls every 40 ms otherwise).
bool wait_for_stall(const std::string &trace) {
  off_t last = -1;
  int quiet = 0;
  return e2e::wait_until(
      [&] {
        const off_t now = file_size(trace);
        quiet = now > 0 && now == last ? quiet + 1 : 0;
        last = now;
        return quiet >= 50; // 50 polls of 10 ms
      },
      10);
}

// The index of the call that returned after the stall: the first gap of a second or more.
size_t stalled_call(const std::vector<double> &times) {
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] >= 1.0)
      return i;
  return times.size();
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
    const size_t k = stalled_call(power);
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
        const auto power = e2e::trace_call_times(trace, POWER, 0);
        return stalled_call(power) + 10 < power.size();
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
  const size_t k = stalled_call(power);
  ASSERT_LT(k + 10, power.size());
  // Exactly one stall, and no burst of catch-up polls behind it. The poll right after the
  // stalled one may follow at once: the interval counts from the start of the stalled pass.
  for (size_t i = k + 2; i < power.size(); ++i)
    EXPECT_GE(power[i] - power[i - 1], 0.04 - 0.002) << "poll " << i;
  for (size_t i = 1; i < k; ++i)
    EXPECT_LT(power[i] - power[i - 1], 1.0) << "poll " << i;
}

TEST(Stalls, AStallEndingInALostGpuKeepsTheLastGoodValues) {
  const std::string trace = e2e::temp_path("trace");
  // The stalled call fails with GPU_IS_LOST (15), and so does every call after it.
  const std::string scenario = stalled_gpu(1, "40", R"(, "error": 15)", R"(, "lost_at_s": 1)");
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  ASSERT_TRUE(wait_for_stall(trace));
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        const auto util = e2e::trace_call_times(trace, UTIL, 0);
        const auto power = e2e::trace_call_times(trace, POWER, 0);
        const size_t k = stalled_call(power);
        return k < power.size() && std::count_if(util.begin(), util.end(),
                                                 [&](double t) { return t > power[k]; }) >= 10;
      },
      15))
      << "polling did not go on after the GPU was lost";
  // Half a second more, so that a redraw of whatever the reads now give has happened.
  e2e::wait_until([] { return false; }, 0.6);
  ASSERT_TRUE(v->running());
  const e2e::Image img = v->grab();
  ASSERT_FALSE(img.empty());
  // 40 % utilization: the bar runs from x 220 to 356. 150 W of 300 W: from 220 to 390.
  EXPECT_TRUE(e2e::near(img.at_gl(340, 196), 0.2, 0.7, 0.2)) << img.at_gl(340, 196);
  EXPECT_TRUE(e2e::near(img.at_gl(372, 196), 0.15, 0.15, 0.15)) << img.at_gl(372, 196);
  EXPECT_TRUE(e2e::near(img.at_gl(380, 140), 0.3, 0.5, 1.0)) << img.at_gl(380, 140);
  EXPECT_TRUE(e2e::near(img.at_gl(400, 140), 0.15, 0.15, 0.15)) << img.at_gl(400, 140);
  v->press_key('q');
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
}

} // namespace
