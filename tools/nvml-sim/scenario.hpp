// Scenarios for the NVML simulator: what each simulated GPU answers, call by call, and the
// parser that reads them from JSON (format in README.md). Pure data and parsing: no NVML entry
// points, no environment, no files here.
#pragma once

#include "telemetry/nvml_api.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nvml_sim {

// Handles point into a fixed array, so the GPU count has a hard ceiling.
inline constexpr std::size_t kMaxGpus = 256;
// Real names are at most NVML_DEVICE_NAME_V2_BUFFER_SIZE bytes with the NUL.
inline constexpr std::size_t kMaxNameBytes = NVML_DEVICE_NAME_V2_BUFFER_SIZE - 1;

// What one call of a query answers: a value, or a return code other than NVML_SUCCESS.
struct Reading {
  nvmlReturn_t status = NVML_ERROR_NOT_SUPPORTED;
  unsigned long long value = 0;
};

struct Wave {
  double min = 0.0;
  double max = 0.0;
  double period_s = 1.0;
  double phase_s = 0.0;
};

// One metric of one GPU. Either a list of readings taken in turn (the last one repeats) or a
// sine over the time since nvmlInit. The default, a lone NOT_SUPPORTED, is what a missing key
// means.
struct Series {
  std::vector<Reading> steps{Reading{}};
  std::optional<Wave> wave;
  std::size_t calls = 0; // queries answered so far in this session

  // The reading for the next call; t is seconds since the session began.
  Reading next(double t) noexcept;
};

struct GpuScript {
  std::optional<std::string> name; // raw bytes, at most kMaxNameBytes; absent: not supported
  nvmlReturn_t name_error = NVML_SUCCESS;
  nvmlReturn_t handle_error = NVML_SUCCESS;
  Series enforced_power_limit_mw;
  Series power_management_limit_mw;
  Series slowdown_temp_c;
  Series utilization_gpu;    // percent
  Series utilization_memory; // percent
  Series temperature_c;
  Series power_usage_mw;
  Series fan_speed_pct;
  Series memory_used_bytes;
  Series memory_total_bytes;
};

struct Scenario {
  nvmlReturn_t init_error = NVML_SUCCESS;
  nvmlReturn_t count_error = NVML_SUCCESS;
  nvmlReturn_t shutdown_error = NVML_SUCCESS;
  std::vector<GpuScript> gpus;
};

// what() is "<where>: <problem>", e.g. "gpus[1].temperature_c: expected a number, ...".
class ScenarioError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Throws ScenarioError for anything that is not a well-formed scenario.
Scenario parse_scenario(std::string_view json_text);

// Two GPUs with smoothly moving readings, for demos when no scenario file is given.
Scenario builtin_scenario();

} // namespace nvml_sim
