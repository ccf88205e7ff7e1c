// Start-up and close paths of the real viewer under Xvfb, on the NVML simulator: log lines and
// their order, the window's title and size, every way of closing, and a missing NVML.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e.hpp"

namespace {

const char *TWO_GPUS = R"({"gpus": [
  {"name": "Sim GPU Zero", "utilization_gpu": 10, "utilization_memory": 5, "temperature_c": 40,
   "power_usage_mw": 50000, "fan_speed_pct": 30, "memory_used_bytes": 1073741824,
   "memory_total_bytes": 8589934592, "enforced_power_limit_mw": 200000, "slowdown_temp_c": 90},
  {"name": "Sim GPU One", "utilization_gpu": 20, "utilization_memory": 5, "temperature_c": 45,
   "power_usage_mw": 60000, "fan_speed_pct": 30, "memory_used_bytes": 1073741824,
   "memory_total_bytes": 8589934592, "enforced_power_limit_mw": 200000, "slowdown_temp_c": 90}
]})";

void expect_clean_end(e2e::Viewer &v, bool nvml_was_open) {
  const auto status = v.wait_exit(10);
  ASSERT_TRUE(status.has_value()) << "viewer did not end";
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << v.log();
  const std::string log = v.log();
  EXPECT_EQ(e2e::count_of(log, "INFO: Exiting."), 1) << log;
  EXPECT_EQ(e2e::count_of(log, "INFO: NVML shutdown"), nvml_was_open ? 1 : 0) << log;
  if (nvml_was_open) {
    EXPECT_LT(log.find("NVML shutdown"), log.find("Exiting.")) << log;
  }
}

TEST(Lifecycle, TwoGpusLogInOrderAndWindowIsSizedForTwoPanels) {
  auto v = e2e::Viewer::start(e2e::run_options({}, TWO_GPUS));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 480));
  v->send_close_request();
  expect_clean_end(*v, true);
  const std::vector<std::string> expected = {
      "INFO: NVML initialized",
      "INFO: NVML ready for GPU 0 (Sim GPU Zero)",
      "INFO: NVML ready for GPU 1 (Sim GPU One)",
      "INFO: Monitoring GPUs: 0(Sim GPU Zero), 1(Sim GPU One)",
      "INFO: NVML shutdown",
      "INFO: Exiting.",
  };
  EXPECT_EQ(v->messages(), expected);
}

TEST(Lifecycle, OneGpuWindowIs600By260) {
  auto v = e2e::Viewer::start(e2e::run_options({"--gpus", "1"}, TWO_GPUS));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 260));
  v->send_signal(SIGTERM);
  expect_clean_end(*v, true);
}

TEST(Lifecycle, SigintAndSigtermCloseCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    auto v = e2e::Viewer::start(e2e::run_options({}, TWO_GPUS));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    v->send_signal(sig);
    expect_clean_end(*v, true);
  }
}

// The X server going away under a running viewer (a restart, a log-out, a dropped ssh -X link).
TEST(Lifecycle, LostDisplayIsLoggedAndCleanedUpWithStatus1) {
  auto v = e2e::Viewer::start(e2e::run_options({}, TWO_GPUS));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  const std::string display = e2e::xvfb_display();
  e2e::kill_xvfb();
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value()) << "viewer did not end\n" << v->log();
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << v->log();
  std::vector<std::string> tail = v->messages();
  ASSERT_GE(tail.size(), 4u) << v->log();
  tail.erase(tail.begin(), tail.end() - 4);
  const std::vector<std::string> expected = {
      "INFO: Monitoring GPUs: 0(Sim GPU Zero), 1(Sim GPU One)",
      "ERROR: Lost the connection to the X display " + display + ".",
      "INFO: NVML shutdown",
      "INFO: Exiting.",
  };
  EXPECT_EQ(tail, expected) << v->log();
  EXPECT_EQ(v->log().find("X connection to"), std::string::npos) << v->log();
}

TEST(Lifecycle, WithoutNvmlTheWindowOpensWithOnePanelAndClosesCleanly) {
  struct Case {
    const char *what;
    e2e::RunOptions run;
    const char *init_failure;
  };
  e2e::RunOptions no_library = e2e::run_options({});
  no_library.with_simulator = false;
  const Case cases[] = {
      {"no library on the path", no_library, "libnvidia-ml.so.1"},
      {"nvmlInit fails", e2e::run_options({}, R"({"init_error": 18, "gpus": []})"),
       "Driver/library version mismatch"},
      {"nvmlInit fails, --gpu-index 3",
       e2e::run_options({"--gpu-index", "3"}, R"({"init_error": 9, "gpus": []})"),
       "Driver Not Loaded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto v = e2e::Viewer::start(c.run);
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    EXPECT_EQ(v->window_size(), std::make_pair(600, 260));
    v->send_close_request();
    expect_clean_end(*v, false);
    const auto m = v->messages();
    ASSERT_EQ(m.size(), 3u) << v->log();
    EXPECT_EQ(m[0].rfind("ERROR: NVML initialization failed: ", 0), 0u) << m[0];
    EXPECT_NE(m[0].find(c.init_failure), std::string::npos) << m[0];
    EXPECT_EQ(m[1], "ERROR: No NVIDIA GPUs detected or NVML unavailable.");
    EXPECT_EQ(m[2], "INFO: Exiting.");
  }
}

TEST(Lifecycle, FailedHandleAndInvalidUtf8NameStillGetPanels) {
  // GPU 1 has a name with bytes that are not UTF-8 (0xff, a lone continuation byte, a
  // truncated sequence); GPU 2's handle lookup fails.
  const char *scenario = R"({"gpus": [
    {"name": "Alpha", "utilization_gpu": 1},
    {"name_hex": "4265ff7461809ae282", "utilization_gpu": 1},
    {"name": "Gamma", "handle_error": 15, "utilization_gpu": 1}
  ]})";
  auto v = e2e::Viewer::start(e2e::run_options({"--gpus", "0,1,2"}, scenario));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 720));
  v->send_close_request();
  expect_clean_end(*v, true);
  const auto m = v->messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "INFO: NVML ready for GPU 1 (Beta)"), m.end())
      << v->log();
  EXPECT_EQ(e2e::count_of(v->log(), "NVML ready for GPU 2"), 0) << v->log();
  EXPECT_NE(std::find(m.begin(), m.end(), "INFO: Monitoring GPUs: 0(Alpha), 1(Beta), 2(GPU 2)"),
            m.end())
      << v->log();
}

} // namespace
