// The idle callback: close requests, polls at the polling interval, the redraw decision at
// most once per frame interval, and a short sleep (a long wait while NVML is closed). It never
// draws; it only asks for redraws.
#pragma once

#include <cstddef>

#include "telemetry/gpu_sample.hpp"
#include "telemetry/nvml_reader.hpp"

namespace ostrel {

inline constexpr double STALE_AFTER_S = 0.5;
inline constexpr double MAX_SLEEP_S = 0.005;
// While NVML is closed (the GPUs let go) a pass only reads each GPU's runtime status: this
// often, or at the polling interval when that is longer, and, once a sleeping GPU reads
// `active`, again WAKE_CONFIRM_S later, the read that can confirm the wake. In between it waits
// for that read or for the window's input, with no ceiling: nothing else is due, so the process
// wakes 5 times a second instead of 200, and a GPU in use is read 0.1 to 0.3 s after it is on.
inline constexpr double STATUS_READ_S = 0.2;

inline constexpr double e_util = 0.5;     // percentage points
inline constexpr double e_mem_util = 0.5; // percentage points
inline constexpr double e_temp = 0.2;     // degrees Celsius
inline constexpr double e_power = 0.5;    // watts
inline constexpr double e_fan = 1.0;      // percentage points
inline constexpr double e_vram = 0.05;    // GiB

void idle();

// One poll of panel i's GPU into its current sample. A GPU found lost, attached late, found
// answering only errors, or answering again, changes the panel's look: that asks for a redraw
// whatever the values say.
void poll_panel(size_t i, RawUtilization *raw = nullptr);

// True when a (current) and b (last drawn) differ by more than a threshold somewhere, or a
// metric is present on one side only. The limits and the VRAM total are not compared.
bool significant_change(const GPUSample &a, const GPUSample &b);
// A difference equal to eps still counts as equal.
bool nearly_equal(double a, double b, double eps);

} // namespace ostrel
