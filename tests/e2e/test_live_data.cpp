// Live data through the real loop: polls paced by the polling interval (seen in the simulator's
// trace of NVML calls), changing readings reaching the pixels, steady readings redrawn at the
// same rate when the system time is set back, and signals ending a busy run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e.hpp"

#ifndef OSTREL_FRAME_COUNTER
#error "OSTREL_FRAME_COUNTER must name the frame counter's library"
#endif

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

// Debian's libfaketime (package libfaketime), wherever the machine's multiarch puts it.
std::string libfaketime() {
  std::error_code ec;
  for (const auto &dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const std::filesystem::path lib = dir.path() / "faketime/libfaketime.so.1";
    if (std::filesystem::exists(lib, ec))
      return lib.string();
  }
  return "";
}

// Frames drawn by the viewer on steady readings over about 11 s, with the system time (not the
// monotonic clock) set back by `step_s` a second after its window appeared. libfaketime reads
// the offset from a file at every call, so that it can be changed while the viewer runs.
long frames_with_wall_step(const std::string &faketime, double step_s) {
  const std::string offset = e2e::write_temp_file("+0\n", "offset");
  const std::string count = e2e::temp_path("frames");
  e2e::RunOptions opts = e2e::run_options({"--no-smooth"}, STEADY);
  opts.extra_env.push_back({"LD_PRELOAD", faketime + ":" + OSTREL_FRAME_COUNTER});
  opts.extra_env.push_back({"FAKETIME_TIMESTAMP_FILE", offset});
  opts.extra_env.push_back({"FAKETIME_NO_CACHE", "1"});
  opts.extra_env.push_back({"FAKETIME_DONT_FAKE_MONOTONIC", "1"});
  opts.extra_env.push_back({"OSTREL_FRAME_COUNT_FILE", count});
  auto v = e2e::Viewer::start(opts);
  EXPECT_NE(v->wait_for_window(), 0u) << v->log();
  e2e::wait_until([] { return false; }, 1.0);
  // Whole, in one rename: a read never sees half a file.
  const std::string next = offset + ".next";
  std::FILE *f = std::fopen(next.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fprintf(f, "%+.0f\n", step_s);
    std::fclose(f);
    std::filesystem::rename(next, offset);
  }
  e2e::wait_until([] { return false; }, 10.0);
  v->send_signal(SIGTERM);
  const auto status = v->wait_exit(10);
  EXPECT_TRUE(status.has_value());
  const std::string text = e2e::read_file(count);
  EXPECT_FALSE(text.empty()) << "no frame count\n" << v->log();
  return std::strtol(text.c_str(), nullptr, 10);
}

// The system time set back an hour (NTP correcting a fast clock, a user setting the time): the
// age of what was drawn is counted on the monotonic clock, so the steady readings are redrawn
// about twice a second as in a run without the step, not held back for the hour.
TEST(LiveData, ASystemTimeSetBackAnHourLeavesTheRedrawRateAsItWas) {
  const std::string faketime = libfaketime();
  ASSERT_FALSE(faketime.empty()) << "libfaketime.so.1 not found: install Debian's libfaketime";
  const long steady = frames_with_wall_step(faketime, 0);
  const long stepped = frames_with_wall_step(faketime, -3600);
  std::printf("frames in about 11 s: %ld steady, %ld with the time set back an hour\n", steady,
              stepped);
  // About 2 a second for 11 s, and a few at start-up.
  EXPECT_GE(steady, 18);
  EXPECT_NEAR(static_cast<double>(stepped), static_cast<double>(steady), 4.0)
      << "frames: " << steady << " steady, " << stepped << " with the time set back";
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
