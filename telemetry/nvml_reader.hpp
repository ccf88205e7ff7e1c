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

  static bool _inited;
};

class NVMLReader {
public:
  explicit NVMLReader(int gpu_index);

  // Attaches to the GPU and gives its first sample; never fails (defaults when attach fails).
  GPUSample init();
  // The next sample from a poll; `prev` is not changed.
  GPUSample read(std::optional<double> alpha, const GPUSample &prev) const;

  double _get_power_limit() const;                    // watts
  double _get_temp_limit(double default_limit) const; // degrees Celsius

  std::optional<nvmlDevice_t> handle;
  int gpu_index;
  std::u32string name;
};

} // namespace ostrel
