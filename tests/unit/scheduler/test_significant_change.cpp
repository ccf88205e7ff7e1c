#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "scheduler/idle.hpp"
#include "telemetry/gpu_sample.hpp"

namespace {

using ostrel::GPUSample;

// The last-drawn side of every comparison: values whose sums with the thresholds are exact in
// binary, so "a difference equal to the threshold" is tested exactly.
GPUSample drawn() {
  GPUSample s;
  s.utilization = 50.0;
  s.memory_util = 50.0;
  s.temperature = 40.0;
  s.power_draw = 100.0;
  s.fan_speed = 30.0;
  s.vram_used = 1.0;
  s.vram_total = 8.0;
  s.power_limit = 450.0;
  s.temperature_limit = 83.0;
  return s;
}

struct ChangeCase {
  const char *what;
  std::function<void(GPUSample &)> edit; // applied to a copy of drawn()
  bool changed;
};

const ChangeCase CHANGE_CASES[] = {
    {"nothing", [](GPUSample &) {}, false},
    {"utilization 50.0 -> 50.5", [](GPUSample &s) { s.utilization = 50.5; }, false},
    {"utilization 50.0 -> 50.75", [](GPUSample &s) { s.utilization = 50.75; }, true},
    {"utilization 50.0 -> 49.25", [](GPUSample &s) { s.utilization = 49.25; }, true},
    {"memory utilization 50.0 -> 50.5", [](GPUSample &s) { s.memory_util = 50.5; }, false},
    {"memory utilization 50.0 -> 50.75", [](GPUSample &s) { s.memory_util = 50.75; }, true},
    {"temperature 40.0 -> 40.125", [](GPUSample &s) { s.temperature = 40.125; }, false},
    {"temperature 40.0 -> 40.25", [](GPUSample &s) { s.temperature = 40.25; }, true},
    {"power 100.0 -> 100.5", [](GPUSample &s) { s.power_draw = 100.5; }, false},
    {"power 100.0 -> 100.75", [](GPUSample &s) { s.power_draw = 100.75; }, true},
    {"fan 30.0 -> 31.0", [](GPUSample &s) { s.fan_speed = 31.0; }, false},
    {"fan 30.0 -> 31.25", [](GPUSample &s) { s.fan_speed = 31.25; }, true},
    {"fan 30.0 -> absent", [](GPUSample &s) { s.fan_speed.reset(); }, true},
    {"VRAM used 1.0 -> 1.03125", [](GPUSample &s) { s.vram_used = 1.03125; }, false},
    {"VRAM used 1.0 -> 1.0625", [](GPUSample &s) { s.vram_used = 1.0625; }, true},
    {"VRAM total alone", [](GPUSample &s) { s.vram_total = 16.0; }, false},
    {"power limit alone", [](GPUSample &s) { s.power_limit = 1.0; }, false},
    {"temperature limit alone", [](GPUSample &s) { s.temperature_limit = 100.0; }, false},
    {"timestamp alone", [](GPUSample &s) { s.timestamp += 3600.0; }, false},
    {"all three limits together",
     [](GPUSample &s) {
       s.vram_total = 0.0;
       s.power_limit = 0.0;
       s.temperature_limit = 1.0;
     },
     false},
};

TEST(SignificantChange, EachFieldAgainstItsThreshold) {
  for (const ChangeCase &c : CHANGE_CASES) {
    const GPUSample b = drawn();
    GPUSample a = b;
    c.edit(a);
    // The thresholds are absolute, so the test gives the same answer either way round.
    EXPECT_EQ(ostrel::significant_change(a, b), c.changed) << c.what << " (current vs drawn)";
    EXPECT_EQ(ostrel::significant_change(b, a), c.changed) << c.what << " (drawn vs current)";
  }
}

TEST(SignificantChange, AMetricAbsentAgainstZeroIsAChangeAndAbsentOnBothSidesIsNot) {
  const struct {
    const char *what;
    std::optional<double> GPUSample::*field;
  } metrics[] = {
      {"utilization", &GPUSample::utilization}, {"memory utilization", &GPUSample::memory_util},
      {"temperature", &GPUSample::temperature}, {"power draw", &GPUSample::power_draw},
      {"fan speed", &GPUSample::fan_speed},
  };
  for (const auto &m : metrics) {
    SCOPED_TRACE(m.what);
    GPUSample absent = drawn();
    (absent.*m.field).reset();
    GPUSample zero = absent;
    zero.*m.field = 0.0;
    EXPECT_TRUE(ostrel::significant_change(zero, absent)) << "a first reading";
    EXPECT_TRUE(ostrel::significant_change(absent, zero));
    EXPECT_FALSE(ostrel::significant_change(absent, absent));
  }
}

struct NearCase {
  double a, b, eps;
  bool equal;
};

TEST(NearlyEqual, ADifferenceEqualToTheThresholdCountsAsEqual) {
  const NearCase cases[] = {
      {50.5, 50.0, 0.5, true},    {50.0, 50.5, 0.5, true},    {50.75, 50.0, 0.5, false},
      {40.125, 40.0, 0.2, true},  {40.25, 40.0, 0.2, false},  {1.03125, 1.0, 0.05, true},
      {1.0625, 1.0, 0.05, false}, {0.0, 0.0, 0.0, true},      {0.0, 1e-300, 0.0, false},
      {-1.0, 1.0, 2.0, true},     {-1.0, 1.0, 1.9375, false},
  };
  for (const NearCase &c : cases) {
    EXPECT_EQ(ostrel::nearly_equal(c.a, c.b, c.eps), c.equal)
        << "a=" << c.a << " b=" << c.b << " eps=" << c.eps;
  }
}

} // namespace
