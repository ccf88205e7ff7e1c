// The NVML session (NVMLManager, process-wide) and one reader per selected GPU (NVMLReader):
// attach, limits, and every later reading. No drawing and no scheduling here. Every query has
// a fixed fallback, so no single failure stops the program.
#pragma once

#include <optional>
#include <string>

#include "telemetry/gpu_sample.hpp"
#include "telemetry/nvml_api.hpp"

namespace ostrel {

class NVMLManager {
public:
  NVMLManager() = delete;

  // Opens the session once; on failure returns false with a description of the error.
  static bool init(std::string &error);
  // Closes the session if open; logs "NVML shutdown" when it does. Never fails.
  static void shutdown();
  // Number of GPUs, 0 when the count cannot be obtained.
  static int device_count();
  // Closing and opening again while the GPUs may sleep: shutdown and init without their log
  // lines (the caller logs why). Readers must drop their handles while the session is closed.
  static void close_quietly();
  static bool open_quietly(std::string &error);

  static bool _inited;
  // What the last open met: NVML_SUCCESS, NVML's code, or NVML_ERROR_LIBRARY_NOT_FOUND when the
  // library could not be loaded at all. Start-up shows the cause in the window.
  static nvmlReturn_t last_open_code;
};

// The utilization query of one read as NVML gave it, before any smoothing: smoothed values
// only ever approach 0, and an idle GPU reads exactly 0.
struct RawUtilization {
  bool ok = false; // the query succeeded
  unsigned gpu = 0, memory = 0;
};

class NVMLReader {
public:
  explicit NVMLReader(int gpu_index);

  // Attaches to the GPU and gives its first sample; never fails (defaults when attach fails).
  GPUSample init();
  // The next sample from a poll; `prev` is not changed. `raw`, when given, gets the
  // utilization as read. A GPU that is lost is asked only once every LOST_RETRY_S; between
  // those polls the sample keeps its values and NVML is not called.
  GPUSample read(std::optional<double> alpha, const GPUSample &prev, RawUtilization *raw = nullptr);

  // Asks NVML for the GPU's PCI bus id (into `bus_id`); false when it cannot be had.
  bool find_bus_id();
  // After NVML was closed and opened again: the handle anew, found by `bus_id` (NVML's index
  // order is not promised from one session to the next). False, with no handle, when the GPU
  // is not found; its reads then fail like any other and keep the last values.
  bool reattach();
  // While NVML is closed: no handle, so that nothing reads through a stale one.
  void detach() { handle.reset(); }

  double _get_power_limit() const; // watts
  void _read_name();               // the device's name, or "GPU n" when it cannot be had
  void _mark_lost();    // NVML said the GPU is lost: one ERROR line, the next try in a while
  bool _retry_handle(); // a lost GPU without a handle: by bus id when known, else by index
  double _get_temp_limit(double default_limit) const; // degrees Celsius

  std::optional<nvmlDevice_t> handle;
  int gpu_index;
  std::u32string name;
  std::string bus_id; // NVML's form, "00000000:01:00.0"; empty until find_bus_id
  // NVML said NVML_ERROR_GPU_IS_LOST at the last poll (or attach) and nothing has answered
  // since: the GPU is gone, its panel says "lost". Cleared the moment the GPU answers again.
  bool lost = false;
  double _retry_at = 0.0; // monotonic seconds; a lost GPU is not asked before then
};

// How long a lost GPU is left alone between two tries: a GPU that fell off the bus comes back
// only after a reset, and asking it at every poll would only cost driver time.
inline constexpr double LOST_RETRY_S = 1.0;

} // namespace ostrel
