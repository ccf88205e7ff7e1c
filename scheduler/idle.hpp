// The idle callback: close requests, polls at the polling interval, the redraw decision at
// most once per frame interval, and a short sleep. It never draws; it only asks for redraws.
#pragma once

#include <cstddef>

#include "telemetry/gpu_sample.hpp"
#include "telemetry/nvml_reader.hpp"

namespace ostrel {

inline constexpr double STALE_AFTER_S = 0.5;
inline constexpr double MAX_SLEEP_S = 0.005;

inline constexpr double e_util = 0.5;     // percentage points
inline constexpr double e_mem_util = 0.5; // percentage points
inline constexpr double e_temp = 0.2;     // degrees Celsius
inline constexpr double e_power = 0.5;    // watts
inline constexpr double e_fan = 1.0;      // percentage points
inline constexpr double e_vram = 0.05;    // GiB

void idle();

// One poll of panel i's GPU into its current sample. A GPU found lost, or answering again,
// changes the panel's look: that asks for a redraw whatever the values say.
void poll_panel(size_t i, RawUtilization *raw = nullptr);

// True when a (current) and b (last drawn) differ by more than a threshold somewhere.
bool significant_change(const GPUSample &a, const GPUSample &b);
// A difference equal to eps still counts as equal.
bool nearly_equal(double a, double b, double eps);

} // namespace ostrel
