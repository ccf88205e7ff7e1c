// Live data through the real loop: polls paced by the polling interval (seen in the simulator's
// trace of NVML calls), changing readings reaching the pixels, and signals ending a busy run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "e2e.hpp"

namespace {

const char *STEADY = R"({"gpus": [{"name": "Steady", "utilization_gpu": 30,
  "utilization_memory": 10, "temperature_c": 50, "power_usage_mw": 90000, "fan_speed_pct": 35,
  "memory_used_bytes": 1073741824, "memory_total_bytes": 4294967296}]})";

TEST(LiveData, PollsAreNeverCloserThanThePollingInterval) {
  for (const char *interval : {"", "0.2"}) {
    const double expected = *interval ? 0.2 : 0.04;
    SCOPED_TRACE(expected);
    const std::string trace = e2e::temp_path("trace");
    std::vector<std::string> args;
    if (*interval)
      args = {"--poll-interval", interval};
    auto v = e2e::Viewer::start(e2e::run_options(args, STEADY, trace));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    // Enough polls for a stable picture at either interval.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          return e2e::trace_call_times(trace, "nvmlDeviceGetUtilizationRates", 0).size() >= 16;
        },
        20));
    v->send_signal(SIGTERM);
    ASSERT_TRUE(v->wait_exit(10).has_value());

    const auto t = e2e::trace_call_times(trace, "nvmlDeviceGetUtilizationRates", 0);
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i)
      gaps.push_back(t[i] - t[i - 1]);
    ASSERT_GE(gaps.size(), 15u);
    // Never sooner than the interval (a little slack: the trace stamps the call, not the pass).
    // How soon after it is the machine's business; bench/steady_cpu.sh measures the rate.
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), expected - 0.002);
  }
}

TEST(LiveData, ChangingReadingsReachTheWindow) {
  // Utilization 0 % for the first 25 polls (about a second), then 100 %.
  std::string util = "[";
  for (int i = 0; i < 25; ++i)
    util += "0,";
  util += "100]";
  const std::string scenario = R"({"gpus": [{"name": "Ramp", "utilization_gpu": )" + util +
                               R"(, "utilization_memory": 0}]})";
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, scenario));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  const auto util_at = [](const e2e::Image &img) { return img.at_gl(540, 196); };
  auto empty = v->wait_for_image(
      [&](const e2e::Image &img) { return bool(e2e::near(util_at(img), 0.15, 0.15, 0.15)); }, 5);
  ASSERT_TRUE(empty.has_value()) << "the bar was never empty";
  auto full = v->wait_for_image(
      [&](const e2e::Image &img) { return bool(e2e::near(util_at(img), 0.2, 0.7, 0.2)); }, 10);
  EXPECT_TRUE(full.has_value()) << "the bar never filled";
  v->send_signal(SIGTERM);
  EXPECT_TRUE(v->wait_exit(10).has_value());
}

TEST(LiveData, SignalsEndABusyViewerPromptly) {
  std::string gpus;
  for (int i = 0; i < 16; ++i) {
    gpus += std::string(i ? "," : "") +
            R"({"name": "G", "utilization_gpu": {"wave": {"min": 0, "max": 100, "period_s": 1}},
                "utilization_memory": 5, "temperature_c": 50})";
  }
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto v = e2e::Viewer::start(
        e2e::run_options({"--poll-interval", "0.005"}, R"({"gpus": [)" + gpus + "]}"));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    v->send_signal(sig);
    // A hang guard, not a speed measurement: the flag is seen within one short idle pass.
    const auto status = v->wait_exit(3);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
    const std::string log = v->log();
    EXPECT_NE(log.find("INFO: NVML shutdown\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: Exiting.\n"), std::string::npos) << log;
  }
}

} // namespace
