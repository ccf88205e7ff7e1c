// One reading of one GPU: a plain value record, copied whole and compared field by field by
// its users. It enforces nothing itself; every read clamps its values into range.
#pragma once

#include <optional>

#include "base/clock.hpp"

namespace ostrel {

// A metric is absent until the GPU first answers its query, so that a reading the driver never
// gives cannot pass for 0; once present it stays present (a failed query repeats the last value).
struct GPUSample {
  std::optional<double> utilization;   // percent, 0..100, smoothed
  std::optional<double> memory_util;   // percent, 0..100, smoothed; present with utilization
  std::optional<double> temperature;   // degrees Celsius, smoothed
  std::optional<double> power_draw;    // watts, smoothed
  double power_limit = 1.0;            // watts; 1.0 or less means no limit is known
  double temperature_limit = 100.0;    // degrees Celsius: slowdown threshold, or 100.0
  std::optional<double> fan_speed;     // percent; absent until a fan reading succeeds
  double vram_used = 0.0;              // GiB (2^30 bytes), never smoothed
  double vram_total = 0.0;             // GiB; 0.0 while no memory information was read
  double timestamp = wall_clock_now(); // wall-clock seconds when the reading began
};

} // namespace ostrel
