#include <gtest/gtest.h>

#include "telemetry/gpu_sample.hpp"
#include "telemetry_fixture.hpp"

namespace telemetry_test {
namespace {

using ostrel::GPUSample;

using GpuSampleTest = TelemetryTest;

TEST_F(GpuSampleTest, NewRecordHoldsZeroMetricsUnitLimitsNoFanAndTheCreationTime) {
  g_wall = START_WALL + 12.25;
  const GPUSample s;
  EXPECT_EQ(s.utilization, 0.0);
  EXPECT_EQ(s.memory_util, 0.0);
  EXPECT_EQ(s.temperature, 0.0);
  EXPECT_EQ(s.power_draw, 0.0);
  EXPECT_EQ(s.power_limit, 1.0);
  EXPECT_EQ(s.temperature_limit, 100.0);
  EXPECT_FALSE(s.fan_speed.has_value());
  EXPECT_EQ(s.vram_used, 0.0);
  EXPECT_EQ(s.vram_total, 0.0);
  EXPECT_EQ(s.timestamp, START_WALL + 12.25);
}

TEST_F(GpuSampleTest, CopyMadeLaterKeepsTheRecordsTimestamp) {
  const GPUSample original;
  g_wall += 2.0;
  const GPUSample copy = original;
  EXPECT_EQ(copy.timestamp, START_WALL);
}

TEST_F(GpuSampleTest, CopyKeepsFanAbsenceAndAStoppedFanApart) {
  const GPUSample no_fan;
  const GPUSample copy_no_fan = no_fan;
  EXPECT_FALSE(copy_no_fan.fan_speed.has_value());

  GPUSample stopped;
  stopped.fan_speed = 0.0;
  const GPUSample copy_stopped = stopped;
  ASSERT_TRUE(copy_stopped.fan_speed.has_value());
  EXPECT_EQ(*copy_stopped.fan_speed, 0.0);
}

TEST_F(GpuSampleTest, CopyIsIndependentOfItsSource) {
  GPUSample source;
  source.utilization = 12.0;
  GPUSample copy = source;
  copy.utilization = 99.0;
  copy.fan_speed = 50.0;
  EXPECT_EQ(source.utilization, 12.0);
  EXPECT_FALSE(source.fan_speed.has_value());
}

} // namespace
} // namespace telemetry_test
