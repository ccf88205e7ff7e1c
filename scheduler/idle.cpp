#include "scheduler/idle.hpp"

#include <algorithm>
#include <cmath>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "render/window.hpp"
#include "scheduler/power_watch.hpp"

namespace ostrel {

bool nearly_equal(double a, double b, double eps) {
  return std::fabs(a - b) <= eps;
}

namespace {

// A value on one side and none on the other is a change: "N/A" turns into a reading or back.
bool differs(const std::optional<double> &a, const std::optional<double> &b, double eps) {
  if (a.has_value() != b.has_value())
    return true;
  return a && !nearly_equal(*a, *b, eps);
}

} // namespace

bool significant_change(const GPUSample &a, const GPUSample &b) {
  return differs(a.utilization, b.utilization, e_util) ||
         differs(a.memory_util, b.memory_util, e_mem_util) ||
         differs(a.temperature, b.temperature, e_temp) ||
         differs(a.power_draw, b.power_draw, e_power) || differs(a.fan_speed, b.fan_speed, e_fan) ||
         !nearly_equal(a.vram_used, b.vram_used, e_vram);
}

namespace {

// While NVML is closed: how long after the last status read the next one is due. Right after
// the first `active` of a GPU that slept, the gate needs one more read WAKE_CONFIRM_S later (the
// same difference of pass times as the gate's own test, so the read that is due is also the one
// that passes it); otherwise the slow period.
double status_read_period() {
  const RunState &st = g_state;
  const PowerGate &gate = st.power.gate;
  if (gate.state != GateState::open && gate.active_reads > 0 && gate.active_reads < WAKE_READS)
    return WAKE_CONFIRM_S;
  return std::max(st.POLL_INTERVAL, STATUS_READ_S);
}

} // namespace

void poll_panel(size_t i, RawUtilization *raw) {
  RunState &st = g_state;
  NVMLReader &r = st.gpu_readers[i];
  // Only the reader's part of the look can change in a read: its state says when it did.
  const unsigned changes = r.changes;
  const bool had_handle = r.handle.has_value();
  st.gpu_samples[i] = r.read(st.SMOOTH_ALPHA, st.gpu_samples[i], raw);
  st.power.redraw = st.power.redraw || r.changes != changes;
  // Attached late, or back from lost before it ever attached: the power watch may take it in.
  if (!had_handle && r.handle)
    power_watch_gpu_attached(i);
}

void idle() {
  RunState &st = g_state;
  if (_signal_pending.load())
    shutdown();
  if (st._request_close) {
    cleanup_once();
    // The window is not destroyed here: FreeGLUT defers glutDestroyWindow to its next event
    // pass, and a window-manager close message handled in that same pass destroys the window a
    // second time and crashes. Leaving the main loop destroys it once, right after this pass.
    return;
  }

  const double now = g_clocks.monotonic();
  const double poll_interval = power_watch_closed() ? status_read_period() : st.POLL_INTERVAL;
  if (now - st._last_poll >= poll_interval) {
    if (st.power.on) {
      power_watch_poll(now);
    } else {
      for (size_t i = 0; i < st.gpu_readers.size(); ++i)
        poll_panel(i);
    }
    st._last_poll = now;
  }

  const double frame_interval = 1.0 / std::max(1.0, st.TARGET_FPS);
  bool posted = false;
  if (now - st._last_frame >= frame_interval) {
    bool redraw = st.power.redraw;
    st.power.redraw = false;
    // While NVML is closed nothing is read: the samples neither age nor change, and only a
    // panel's look can (the watch sets `redraw` then).
    if (!power_watch_closed()) {
      bool stale = false;
      for (size_t i = 0; i < st._prev_for_redraw.size(); ++i) {
        // A panel that is not read (its GPU not found) has nothing to go stale.
        if (!power_watch_reads(i))
          continue;
        // The age on the monotonic clock: a system time set back would hold the redraw for as
        // long, one set forward would redraw at the frame cap.
        if (g_clocks.monotonic() - st._drawn_read_at[i] > STALE_AFTER_S) {
          stale = true;
          break;
        }
      }
      bool changed = false;
      for (size_t i = 0; i < st.gpu_samples.size(); ++i) {
        if (significant_change(st.gpu_samples[i], st._prev_for_redraw[i])) {
          changed = true;
          break;
        }
      }
      redraw = redraw || stale || changed;
    }
    if (redraw) {
      window::request_redraw();
      posted = true;
      // Element-wise copy into the existing storage: same length, no allocation.
      std::copy(st.gpu_samples.begin(), st.gpu_samples.end(), st._prev_for_redraw.begin());
      for (size_t i = 0; i < st.gpu_readers.size(); ++i)
        st._drawn_read_at[i] = st.gpu_readers[i].read_at;
    }
    st._last_frame = now;
  }

  if (power_watch_closed()) {
    // Nothing is read but the status, and a frame decision matters only when the watch has
    // asked for a redraw that the frame cap held back; keys, the close button and signals end
    // the wait at once. So: one wait until the next status read, however long. FreeGLUT draws
    // a redraw asked for in this pass only once the pass returns: then no wait at all, and the
    // next pass waits instead.
    double next_due = st._last_poll + status_read_period();
    if (st.power.redraw)
      next_due = std::min(next_due, st._last_frame + frame_interval);
    const double delay = posted ? 0.0 : next_due - g_clocks.monotonic();
    g_clocks.sleep(delay > 0 ? delay : 0.0);
    return;
  }
  const double next_due =
      std::min(st._last_poll + st.POLL_INTERVAL, st._last_frame + frame_interval);
  const double delay = next_due - g_clocks.monotonic();
  g_clocks.sleep(delay > 0 ? std::min(delay, MAX_SLEEP_S) : 0.0);
}

} // namespace ostrel
