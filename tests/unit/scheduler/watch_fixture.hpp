// Shared set-up for the tests of the power watch through the idle pass (the watch's own tests
// and the model test): fake clocks that only the tests and the sleep move, the driver's files of
// a GPU in a tree of the test's own in place of /sys and /proc, and start-up as the program does
// it once NVML's table is installed.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/state.hpp"
#include "scheduler/power_watch.hpp"
#include "support/test_env.hpp"
#include "telemetry/nvml_reader.hpp"
#include "telemetry/runtime_pm.hpp"

namespace watch_test {

namespace fs = std::filesystem;

// Both clocks move only when a test or the sleep moves them.
inline double g_mono = 0.0;
inline double g_wall = 0.0;
inline double fake_monotonic() {
  return g_mono;
}
inline double fake_wall() {
  return g_wall;
}
inline void advance(double s) {
  g_mono += s;
  g_wall += s;
}
// The clocks at the start of a test: far from 0.0, like a clock counting from system start.
inline void reset_clocks() {
  g_mono = 5000.0;
  g_wall = 1.7e9;
}

inline void write(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

inline const std::string ENABLED = "Enabled (fine-grained)";

inline fs::path status_path(const fs::path &root, const std::string &id) {
  return root / "sys/bus/pci/devices" / id / "power/runtime_status";
}

// A GPU in the tree under `root`, as the driver writes it: its runtime D3 line, its power
// control and its status, "active".
inline void gpu_files(const fs::path &root, const std::string &id, const std::string &d3 = ENABLED,
                      const std::string &control = "auto") {
  write(root / "proc/driver/nvidia/gpus" / id / "power",
        "Runtime D3 status:          " + d3 + "\nVideo Memory:               Active\n");
  write(root / "sys/bus/pci/devices" / id / "power/control", control + "\n");
  write(status_path(root, id), "active\n");
}

// What start-up does once NVML's table is in place: the session, one reader per GPU with its
// first sample, and the watch over the tree under `root`. Smoothing is off, so that the samples
// are the readings; `before_setup` runs between the attach and the watch's set-up. False when
// the session does not open.
inline bool start_watch(int n, const fs::path &root,
                        const std::function<void()> &before_setup = nullptr) {
  ostrel::RunState &st = ostrel::g_state;
  st.SMOOTH_ALPHA.reset();
  std::string error;
  const bool opened = ostrel::NVMLManager::init(error);
  testenv::attach_readers(n);
  st.power.pm = ostrel::RuntimePm(root.string());
  if (before_setup)
    before_setup();
  ostrel::power_watch_setup();
  return opened;
}

} // namespace watch_test
