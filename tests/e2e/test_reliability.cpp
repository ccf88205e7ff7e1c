// Reliability of the real viewer: NVML failing at random for a minute, hostile values from the
// GPU, and bursts of signals and close requests. It must keep polling and drawing, keep the
// last good values, never crash, and close exactly once with status 0.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <csignal>
#include <random>
#include <thread>

#include "e2e.hpp"

namespace {

void expect_one_clean_close(e2e::Viewer &v) {
  const auto status = v.wait_exit(10);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << v.log();
  EXPECT_EQ(e2e::count_of(v.log(), "INFO: NVML shutdown\n"), 1) << v.log();
  EXPECT_EQ(e2e::count_of(v.log(), "INFO: Exiting.\n"), 1) << v.log();
}

// One GPU's scripted utilization: `n` entries mixing readings (multiples of 10), nulls and error
// codes, ending in a GPU that is lost for good. Returns the JSON arrays for the two halves of
// the utilization query and the last reading at which both halves succeeded.
struct Script {
  std::string gpu, memory;
  int last_good = 0; // what the panel must keep showing (0 if nothing ever succeeded)
};

Script random_utilization(std::mt19937 &rng, int n) {
  const char *errors[] = {"null", R"({"error": 15})", R"({"error": 10})", R"({"error": 999})"};
  Script s;
  s.gpu = "[";
  s.memory = "[";
  for (int i = 0; i < n; ++i) {
    const int pick = static_cast<int>(rng() % 10);
    const int value = 10 * static_cast<int>(1 + rng() % 9);
    std::string g = std::to_string(value), m = "5";
    if (pick < 2)
      g = errors[rng() % 4];
    if (pick == 2)
      m = errors[rng() % 4]; // the other half failing fails the whole query
    if (pick >= 3)
      s.last_good = value;
    s.gpu += g + ",";
    s.memory += m + ",";
  }
  s.gpu += R"({"error": 15}])";
  s.memory += R"({"error": 15}])";
  return s;
}

std::string flaky(std::mt19937 &rng, const char *lo, const char *hi) {
  const char *errors[] = {"null", R"({"error": 15})", R"({"error": 10})"};
  std::string a = "[";
  for (int i = 0; i < 200; ++i)
    a += (rng() % 3 == 0 ? errors[rng() % 3] : (rng() % 2 ? lo : hi)) + std::string(",");
  return a + hi + "]";
}

TEST(Reliability, RandomNvmlFailuresForAMinuteKeepTheLastGoodValues) {
  constexpr int GPUS = 4;
  constexpr int POLLS = 1500; // 60 s at the default 25 polls a second
  std::mt19937 rng(20261215);
  std::vector<Script> scripts;
  std::string json = R"({"gpus": [)";
  for (int g = 0; g < GPUS; ++g) {
    scripts.push_back(random_utilization(rng, POLLS));
    json +=
        std::string(g ? "," : "") + R"({"name": "Flaky )" + std::to_string(g) +
        R"(", "utilization_gpu": )" + scripts.back().gpu + R"(, "utilization_memory": )" +
        scripts.back().memory + R"(, "temperature_c": )" + flaky(rng, "40", "70") +
        R"(, "power_usage_mw": )" + flaky(rng, "50000", "150000") + R"(, "fan_speed_pct": )" +
        flaky(rng, "20", "60") + R"(, "memory_used_bytes": )" +
        flaky(rng, "1073741824", "2147483648") +
        R"(, "memory_total_bytes": 8589934592, "enforced_power_limit_mw": [{"error": 15}, 200000],
              "slowdown_temp_c": [null, 90]})";
  }
  json += "]}";
  const std::string trace = e2e::temp_path("trace");
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, json, trace));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  // Until every GPU has played its whole script and is lost for good.
  // The trace grows to megabytes: read it once a second, not at every poll of wait_until.
  bool played = false;
  for (int s = 0; s < 240 && !played && v->running(); ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    played =
        e2e::trace_call_times(trace, "nvmlDeviceGetUtilizationRates", GPUS - 1).size() > POLLS + 25;
  }
  ASSERT_TRUE(played) << "polling stopped or slowed down";
  ASSERT_TRUE(v->running()) << v->log();

  // Each panel's utilization bar keeps the last reading that succeeded: filled up to
  // 220 + 340 * v / 100, background after it. Panel i lies at y 240 * i.
  auto img = v->wait_for_image(
      [&](const e2e::Image &i) {
        for (int g = 0; g < GPUS; ++g) {
          const int edge = 220 + 340 * scripts[g].last_good / 100;
          const int y = 240 * g + 196;
          if (scripts[g].last_good > 0 && !e2e::near(i.at_gl(edge - 3, y), 0.2, 0.7, 0.2))
            return false;
          if (!e2e::near(i.at_gl(edge + 3, y), 0.15, 0.15, 0.15))
            return false;
        }
        return true;
      },
      10);
  EXPECT_TRUE(img.has_value()) << "a panel does not show its last good utilization";
  v->send_signal(SIGTERM);
  expect_one_clean_close(*v);
}

TEST(Reliability, HostileValuesFromTheGpuDoNotCrash) {
  // Names of 0, 1 and 95 bytes, invalid UTF-8, code points above 255; readings of 0 and of
  // the largest unsigned values; memory used above total.
  std::string long_name(95, 'N');
  const std::string json = R"({"gpus": [
    {"name": "", "utilization_gpu": 4294967295, "utilization_memory": 4294967295,
     "temperature_c": 4294967295, "power_usage_mw": 4294967295, "fan_speed_pct": 4294967295,
     "memory_used_bytes": 18446744073709551615, "memory_total_bytes": 1073741824,
     "enforced_power_limit_mw": 4294967295, "slowdown_temp_c": 4294967295},
    {"name": "x", "utilization_gpu": 0, "utilization_memory": 0, "temperature_c": 0,
     "power_usage_mw": 0, "fan_speed_pct": 0, "memory_used_bytes": 0, "memory_total_bytes": 0,
     "enforced_power_limit_mw": 0, "slowdown_temp_c": 0},
    {"name": ")" + long_name +
                           R"(", "utilization_gpu": 1},
    {"name_hex": "ff80c0c1f5f8fcfeedA080", "utilization_gpu": 1},
    {"name": "\u0416\u4e2d\ud83d\ude00 GPU", "utilization_gpu": 1}
  ]})";
  // Half scale keeps the five panels on the Xvfb screen, where their pixels can be read.
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth", "--scale", "0.5"}, json));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(300, 600));
  // The clamped utilization of GPU 0 fills its bar; GPU 1's zero leaves it empty. At scale 0.5
  // the first bar spans y 91.5..113.5, the next one covers it up to 98.5, and the window ends
  // at x 300.
  EXPECT_TRUE(v->wait_for_image([](const e2e::Image &i) {
    return bool(e2e::near(i.at_gl(290, 105), 0.2, 0.7, 0.2)) &&
           bool(e2e::near(i.at_gl(290, 120 + 105), 0.15, 0.15, 0.15));
  })) << "clamped readings not drawn";
  EXPECT_TRUE(v->wait_for_log("Monitoring GPUs: 0(), 1(x), 2(" + long_name + "), 3(), 4(" +
                              "\u0416\u4e2d\U0001F600 GPU)"))
      << v->log();
  v->send_close_request();
  expect_one_clean_close(*v);
}

TEST(Reliability, SixtyFourGpus) {
  std::string json = R"({"gpus": [)";
  for (int g = 0; g < 64; ++g)
    json += std::string(g ? "," : "") +
            R"({"name": "G", "utilization_gpu": 50, "utilization_memory": 1})";
  json += "]}";
  auto v = e2e::Viewer::start(e2e::run_options({"--scale", "0.5"}, json));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(300, 64 * 120));
  EXPECT_TRUE(v->wait_for_log("63(G)")) << v->log();
  v->send_signal(SIGINT);
  expect_one_clean_close(*v);
}

// Sixteen GPUs with moving readings, so that a close meets a loop with work in every pass.
std::string busy_gpus_json() {
  std::string gpus;
  for (int g = 0; g < 16; ++g) {
    gpus += std::string(g ? "," : "") +
            R"({"name": "Busy", "utilization_gpu": {"wave": {"min": 0, "max": 100, "period_s": 1}},
                "utilization_memory": 3, "temperature_c": {"wave": {"min": 30, "max": 90, "period_s": 2}}})";
  }
  return R"({"gpus": [)" + gpus + "]}";
}

TEST(Reliability, BurstsOfSignalsAndQuitKeysCloseExactlyOnce) {
  struct Case {
    const char *name;
    std::function<void(e2e::Viewer &)> act;
  };
  const Case cases[] = {
      {"SIGTERM and SIGINT burst",
       [](e2e::Viewer &v) {
         for (int i = 0; i < 20; ++i)
           v.send_signal(i % 2 ? SIGINT : SIGTERM);
       }},
      {"q pressed many times",
       [](e2e::Viewer &v) {
         // Presses until the window is gone; the harness refuses keys for a vanished window.
         try {
           for (int i = 0; i < 10; ++i)
             v.press_key(XK_q);
         } catch (const std::exception &) {
         }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto v = e2e::Viewer::start(e2e::run_options({"--poll-interval", "0.005"}, busy_gpus_json()));
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    c.act(*v);
    expect_one_clean_close(*v);
  }
}

// A window-manager close arriving in the same event pass as a signal's close once made the
// window be destroyed twice, a use after free inside FreeGLUT: the idle pass destroyed it and
// so did the close. Only the main loop's teardown may destroy it.
TEST(Reliability, CloseRequestRightAfterSignalDoesNotDestroyTheWindowTwice) {
  auto v = e2e::Viewer::start(e2e::run_options({"--poll-interval", "0.005"}, busy_gpus_json()));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  v->send_signal(SIGTERM);
  v->send_close_request();
  expect_one_clean_close(*v);
}

} // namespace
