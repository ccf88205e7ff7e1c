#include <gtest/gtest.h>

#include <type_traits>

#include "telemetry/gpu_sample.hpp"
#include "telemetry_fixture.hpp"

namespace telemetry_test {
namespace {

using ostrel::GPUSample;

// A plain record: copies are member-wise, so a copy keeps its source's time stamp and fan
// reading, and no constructor can stamp it anew.
static_assert(std::is_aggregate_v<GPUSample>);

using GpuSampleTest = TelemetryTest;

TEST_F(GpuSampleTest, NewRecordHoldsNoMetricsUnitLimitsAndTheCreationTime) {
  g_wall = START_WALL + 12.25;
  const GPUSample s;
  // Absent, not 0: no GPU has given them yet.
  EXPECT_FALSE(s.utilization.has_value());
  EXPECT_FALSE(s.memory_util.has_value());
  EXPECT_FALSE(s.temperature.has_value());
  EXPECT_FALSE(s.power_draw.has_value());
  EXPECT_EQ(s.power_limit, 1.0);
  EXPECT_EQ(s.temperature_limit, 100.0);
  EXPECT_FALSE(s.fan_speed.has_value());
  EXPECT_EQ(s.vram_used, 0.0);
  EXPECT_EQ(s.vram_total, 0.0);
  EXPECT_EQ(s.timestamp, START_WALL + 12.25);
}

} // namespace
} // namespace telemetry_test
