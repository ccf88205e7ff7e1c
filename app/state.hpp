// The process-wide run-time state: settings, flags, timers and the three parallel sequences of
// readers, current samples and last-drawn copies. Everything lives for the whole run; the
// subsystems read and write only their own entries. Nothing here is locked: one thread.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "render/no_gpu.hpp"
#include "render/rows.hpp"
#include "scheduler/power_watch.hpp"
#include "telemetry/gpu_sample.hpp"
#include "telemetry/nvml_reader.hpp"

namespace ostrel {

inline constexpr double DEFAULT_SCALE = 1.0;
inline constexpr double DEFAULT_TARGET_FPS = 60;
inline constexpr double DEFAULT_POLL_INTERVAL = 0.04;
inline constexpr double DEFAULT_SMOOTH_ALPHA = 0.33;

struct RunState {
  double BASE_SCALE = DEFAULT_SCALE;
  double TARGET_FPS = DEFAULT_TARGET_FPS;
  double POLL_INTERVAL = DEFAULT_POLL_INTERVAL;
  std::optional<double> SMOOTH_ALPHA = DEFAULT_SMOOTH_ALPHA; // absent: smoothing off
  int WINDOW_W = DEFAULT_WINDOW_W;
  int WINDOW_H = DEFAULT_WINDOW_H;
  int PER_GPU_HEIGHT = DEFAULT_WINDOW_H;
  // Window pixels per frame pixel, from the desktop's scale (app/display_scale.hpp); the window
  // is DISPLAY_SCALE times WINDOW_W x WINDOW_H, which stay the frame's own size.
  int DISPLAY_SCALE = 1;
  std::vector<Row> LINES_ONEBLOCK;
  bool SHOW_FPS = true;
  bool SHOW_HELP = false;
  bool SHOW_EXTRA = true;
  bool CURSOR_VISIBLE = false;
  std::vector<int> _gpu_indices;
  std::vector<NVMLReader> gpu_readers;
  std::vector<GPUSample> gpu_samples;
  std::vector<GPUSample> _prev_for_redraw;
  double _last_poll = 0.0;  // monotonic seconds
  double _last_frame = 0.0; // monotonic seconds
  int _fps_counter = 0;
  double _fps_last = wall_clock_now(); // wall clock at program start
  double _fps_value = 0.0;
  bool _request_close = false;
  bool _cleaned_up = false;
  PowerWatch power; // letting idle GPUs power off; off unless every panel's GPU can
  // Why start-up made no reader, drawn under the no-GPU message; absent while not known.
  std::optional<StartCause> _start_cause;
};

extern RunState g_state;

// Set only by the SIGINT/SIGTERM handler, read by the idle callback.
extern std::atomic<bool> _signal_pending;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal flag must be lock-free");

// The look panel `panel` is drawn with: what its reader says while it cannot read its GPU (lost,
// not attached and why, no data), else what the power watch says of it, else live. The one
// answer the frame and the scheduler ask.
PanelLook panel_look(size_t panel);

// Back to the values at program start (for tests).
void reset_state();

} // namespace ostrel
