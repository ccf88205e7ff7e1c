// Shared set-up for the telemetry tests: the fake NVML installed, a fake wall clock, captured
// log lines and a closed NVML session, before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "support/fake_nvml.hpp"
#include "support/test_env.hpp"
#include "telemetry/nvml_reader.hpp"

namespace telemetry_test {

inline constexpr double START_WALL = 1.7e9;
inline double g_wall = START_WALL;
inline double fake_wall() {
  return g_wall;
}
inline double fake_monotonic() {
  return 1000.0;
}
inline void no_sleep(double) {}

inline std::vector<std::string> g_log;
inline void capture(std::string_view line) {
  g_log.emplace_back(line);
}

// Each captured line without its time stamp and newline: "INFO: NVML initialized".
inline std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const std::string &line : g_log) {
    const size_t comma = line.find(',');
    std::string msg = comma == std::string::npos ? line : line.substr(comma + 5); // ",mmm "
    if (!msg.empty() && msg.back() == '\n')
      msg.pop_back();
    out.push_back(msg);
  }
  return out;
}

inline long count_message(const std::string &msg) {
  const std::vector<std::string> all = messages();
  return std::count(all.begin(), all.end(), msg);
}

class TelemetryTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_wall = START_WALL;
    g_log.clear();
    testenv::enter({fake_monotonic, fake_wall, no_sleep}, capture);
    fake.install();
  }
  void TearDown() override {
    fakenvml::FakeNvml::uninstall();
    testenv::leave();
  }

  fakenvml::FakeNvml fake{1};
};

} // namespace telemetry_test
