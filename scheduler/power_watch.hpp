// Letting idle GPUs power off (laptops with runtime D3), driven by the idle pass. Only when
// every panel's GPU may be powered off: then, after a while with every GPU idle, NVML is closed
// and the GPUs' runtime status is read from sysfs instead (no NVML call at all), the panels say
// "asleep" once the GPUs are off, and NVML opens again when a GPU is in use or did not power
// off in time (PowerGate decides). Anywhere else nothing of this runs.
#pragma once

#include <string>
#include <vector>

#include "render/rows.hpp"
#include "scheduler/power_gate.hpp"
#include "telemetry/runtime_pm.hpp"

namespace ostrel {

struct PowerWatch {
  bool on = false; // every panel's GPU may be powered off
  PowerGate gate;
  RuntimePm pm; // the real files; tests give a tree of their own
  // Sysfs form, one per panel, and their runtime_status files. Both empty for a panel whose GPU
  // had no handle to ask (not attached, or lost before it attached): it is not watched, and is
  // taken in once it attaches.
  std::vector<std::string> bus_ids;
  std::vector<std::string> status_files;
  // One per panel while on; empty: every panel live. `lost`: the GPU was not found again by its
  // bus id when NVML opened; such a panel is not read, and is looked for every REFIND_EVERY_S.
  std::vector<PanelLook> looks;
  // NVML closed: the GPUs whose status read off since it closed (found or not), so that one
  // that turns active again is seen as woken.
  std::vector<bool> seen_off;
  double refind_at = 0.0;   // NVML open: when the GPUs not found are looked for next
  bool open_failed = false; // the last attempt to open NVML again failed
  bool blind_told = false;  // the warning about a status that cannot be told is out
  bool redraw = false; // NVML closed or opened, or a look changed, since the last frame decision
};

// Start-up, once the readers are attached: turns the watch on when every panel's GPU that has a
// handle may be powered off (and there is one). A GPU without a handle (not attached, or lost
// before it attached) has no bus id to tell its power state by; it is not read, so it keeps
// nobody awake. The driver's files are looked at first, so that a machine without such a GPU
// makes no extra NVML call.
void power_watch_setup();
// A GPU that had no handle has one now (attached late, or back from lost): the watch takes it
// in, or turns off when its power state cannot be told or it cannot power off; with the watch
// off, the set-up is tried again.
void power_watch_gpu_attached(size_t panel);
// NVML is closed because the GPUs were let go.
bool power_watch_closed();
// Whether a panel is read now: not while NVML is closed, nor while its GPU is not found.
bool power_watch_reads(size_t panel);
// A poll of the idle pass while the watch is on, in place of the plain reads. Sets `redraw`
// when the panels must be drawn again whatever their samples say.
void power_watch_poll(double now);

} // namespace ostrel
