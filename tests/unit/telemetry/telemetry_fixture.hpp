// Shared set-up for the telemetry tests: the fake NVML installed, a fake wall clock, captured
// log lines and a closed NVML session, before and after every test.
#pragma once

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "base/log.hpp"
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
inline double g_mono = 1000.0;
inline double fake_monotonic() {
  return g_mono;
}
inline void no_sleep(double) {}

using testenv::count_message;
using testenv::g_log;
using testenv::log_messages;

class TelemetryTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_wall = START_WALL;
    g_mono = 1000.0;
    testenv::enter({fake_monotonic, fake_wall, no_sleep});
    fake.install();
  }
  void TearDown() override {
    fakenvml::FakeNvml::uninstall();
    testenv::leave();
  }

  fakenvml::FakeNvml fake{1};
};

} // namespace telemetry_test
