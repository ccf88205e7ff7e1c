// Scenarios for the NVML simulator: what each simulated GPU answers, call by call, and the
// parser that reads them from JSON (format in README.md). Pure data and parsing: no NVML entry
// points, no environment, no files here.
#pragma once

#include "telemetry/nvml_api.hpp"

#include <array>
#include <cstddef>
#include <limits>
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

// Every exported entry point, by its exported name. Call costs, stalls and call counts are kept
// per entry, and scenarios name entries as the loader does. The ones from
// nvmlDeviceGetHandleByIndex_v2 on act on one GPU.
#define NVML_SIM_FUNCTIONS(X)                                                                      \
  X(InitV2, "nvmlInit_v2")                                                                         \
  X(Init, "nvmlInit")                                                                              \
  X(Shutdown, "nvmlShutdown")                                                                      \
  X(ErrorString, "nvmlErrorString")                                                                \
  X(GetCountV2, "nvmlDeviceGetCount_v2")                                                           \
  X(GetCount, "nvmlDeviceGetCount")                                                                \
  X(GetHandleByIndexV2, "nvmlDeviceGetHandleByIndex_v2")                                           \
  X(GetHandleByIndex, "nvmlDeviceGetHandleByIndex")                                                \
  X(GetName, "nvmlDeviceGetName")                                                                  \
  X(GetEnforcedPowerLimit, "nvmlDeviceGetEnforcedPowerLimit")                                      \
  X(GetPowerManagementLimit, "nvmlDeviceGetPowerManagementLimit")                                  \
  X(GetTemperatureThreshold, "nvmlDeviceGetTemperatureThreshold")                                  \
  X(GetMemoryInfo, "nvmlDeviceGetMemoryInfo")                                                      \
  X(GetUtilizationRates, "nvmlDeviceGetUtilizationRates")                                          \
  X(GetTemperature, "nvmlDeviceGetTemperature")                                                    \
  X(GetPowerUsage, "nvmlDeviceGetPowerUsage")                                                      \
  X(GetFanSpeed, "nvmlDeviceGetFanSpeed")                                                          \
  X(GetPciInfoV3, "nvmlDeviceGetPciInfo_v3")                                                       \
  X(GetPciInfoV2, "nvmlDeviceGetPciInfo_v2")                                                       \
  X(GetHandleByPciBusIdV2, "nvmlDeviceGetHandleByPciBusId_v2")                                     \
  X(GetHandleByPciBusId, "nvmlDeviceGetHandleByPciBusId")

enum class Function : std::size_t {
#define NVML_SIM_ENUMERATOR(id, name) id,
  NVML_SIM_FUNCTIONS(NVML_SIM_ENUMERATOR)
#undef NVML_SIM_ENUMERATOR
};

inline constexpr const char *kFunctionNames[] = {
#define NVML_SIM_NAME(id, name) name,
    NVML_SIM_FUNCTIONS(NVML_SIM_NAME)
#undef NVML_SIM_NAME
};
inline constexpr std::size_t kFunctionCount = std::size(kFunctionNames);

constexpr std::size_t index_of(Function f) noexcept {
  return static_cast<std::size_t>(f);
}

constexpr bool acts_on_one_gpu(Function f) noexcept {
  return index_of(f) >= index_of(Function::GetHandleByIndexV2);
}

constexpr std::optional<Function> function_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kFunctionCount; ++i) {
    if (name == kFunctionNames[i]) {
      return static_cast<Function>(i);
    }
  }
  return std::nullopt;
}

// Where a GPU sits on the PCI bus.
struct PciAddress {
  unsigned domain = 0;   // 0..0xffffffff
  unsigned bus = 0;      // 0..0xff
  unsigned device = 0;   // 0..0x1f
  unsigned function = 0; // 0..7

  friend bool operator==(const PciAddress &, const PciAddress &) = default;
};

// The forms nvmlDeviceGetHandleByPciBusId accepts, every number hex in either case:
// domain:bus:device.function, domain:bus:device, bus:device.function. nullopt for anything
// else or a number out of range.
std::optional<PciAddress> parse_pci_bus_id(std::string_view text) noexcept;

// A bus id as text, in a fixed buffer so the entry points can write one without allocating.
struct BusIdText {
  char text[32];
  const char *c_str() const noexcept { return text; }
};

// As NVML writes it in nvmlPciInfo_t.busId: "00000000:3B:00.0" (upper-case hex).
BusIdText nvml_bus_id(const PciAddress &address) noexcept;
// As NVML writes it in nvmlPciInfo_t.busIdLegacy: "0000:3B:00.0".
BusIdText nvml_legacy_bus_id(const PciAddress &address) noexcept;
// As sysfs names the device's folder: "0000:3b:00.0" (lower-case hex).
BusIdText sysfs_bus_id(const PciAddress &address) noexcept;

// Microseconds each call of an entry point busy-waits, indexed by index_of().
using CallCosts = std::array<double, kFunctionCount>;

// What one call of a query answers: a value, or a return code other than NVML_SUCCESS.
struct Reading {
  nvmlReturn_t status = NVML_ERROR_NOT_SUPPORTED;
  unsigned long long value = 0;
};

struct Wave {
  // The ends as the scenario gives them: near 2^64 a double cannot hold them exactly.
  unsigned long long min = 0;
  unsigned long long max = 0;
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

// The first call of `function` on the GPU at or after at_s seconds into the session sleeps
// `seconds`, then answers, or fails with `error` when that is not NVML_SUCCESS. Fires once.
struct Stall {
  Function function = Function::GetPowerUsage;
  double at_s = 0.0;
  double seconds = 0.0;
  nvmlReturn_t error = NVML_SUCCESS;
  bool fired = false;
};

// What the driver says in /proc/driver/nvidia/gpus/<bdf>/power, "Runtime D3 status:". Only
// the two Enabled modes let the GPU be powered off.
enum class RuntimeD3 { Fine, Coarse, Disabled, DisabledByDefault, NotSupported };

const char *runtime_d3_text(RuntimeD3 mode) noexcept;

// How the driver manages one GPU's power; used only in a scenario with a power model.
struct GpuPower {
  RuntimeD3 runtime_d3 = RuntimeD3::Fine;
  std::optional<bool> control_auto; // power/control; absent: "auto" where runtime D3 is enabled
  bool drives_display = false;      // a display on it holds it awake

  bool runtime_d3_enabled() const noexcept {
    return runtime_d3 == RuntimeD3::Fine || runtime_d3 == RuntimeD3::Coarse;
  }
  bool power_control_auto() const noexcept { return control_auto.value_or(runtime_d3_enabled()); }
  // Whether the driver ever powers it off when nothing uses it.
  bool can_suspend() const noexcept {
    return runtime_d3_enabled() && power_control_auto() && !drives_display;
  }
};

struct GpuScript {
  std::optional<std::string> name; // raw bytes, at most kMaxNameBytes; absent: not supported
  nvmlReturn_t name_error = NVML_SUCCESS;
  nvmlReturn_t handle_error = NVML_SUCCESS;
  // handle_error holds until this many seconds after nvmlInit; from then on handles are had.
  double handle_error_until_s = std::numeric_limits<double>::infinity();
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
  std::vector<Stall> stalls;
  std::optional<double> lost_at_s; // from then on every query of this GPU fails: GPU is lost
  // Gone from NVML's view (not found, as if off the bus) from absent_from_s to absent_to_s, on
  // the clients' clock; the driver model still has it.
  double absent_from_s = std::numeric_limits<double>::infinity();
  double absent_to_s = std::numeric_limits<double>::infinity();
  std::optional<double> back_at_s; // a lost GPU answers again from then on (a reset)
  // From failing_from_s until failing_to_s after nvmlInit every call on this GPU fails with
  // failing_error: a GPU that answers only errors ("Unknown Error", "GPU requires reset").
  double failing_from_s = std::numeric_limits<double>::infinity();
  double failing_to_s = std::numeric_limits<double>::infinity();
  nvmlReturn_t failing_error = NVML_SUCCESS;
  PciAddress pci; // "pci_bus_id", or bus index + 1 in domain 0
  GpuPower power;

  bool absent_at(double t) const noexcept { return t >= absent_from_s && t < absent_to_s; }
  bool failing_at(double t) const noexcept { return t >= failing_from_s && t < failing_to_s; }
  nvmlReturn_t handle_error_at(double t) const noexcept {
    return t < handle_error_until_s ? handle_error : NVML_SUCCESS;
  }
};

// Another program using a GPU from from_s to to_s (seconds from the model's start).
struct Client {
  std::size_t gpu = 0;
  double from_s = 0.0;
  double to_s = 0.0; // infinity: to the end
  unsigned utilization = 0;
  unsigned memory_util = 0;
};

// The driver's runtime power management (the "power_model" key).
struct PowerModel {
  double idle_check_s = 5.0;
  double resume_delay_ms = 1500.0;
  double suspending_ms = 200.0;
  bool session_holds_gpu = false;
  std::vector<Client> clients;

  // The first client listed on `gpu` at t seconds from the model's start, if any.
  const Client *client_at(std::size_t gpu, double t) const noexcept;
  // Whether a client was on `gpu` at any time in [from, to].
  bool client_during(std::size_t gpu, double from, double to) const noexcept;
};

struct Scenario {
  nvmlReturn_t init_error = NVML_SUCCESS;
  nvmlReturn_t count_error = NVML_SUCCESS;
  nvmlReturn_t shutdown_error = NVML_SUCCESS;
  CallCosts call_cost_us{};
  std::vector<GpuScript> gpus;
  std::optional<PowerModel> power_model;
};

// what() is "<where>: <problem>", e.g. "gpus[1].temperature_c: expected a number, ...".
class ScenarioError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Throws ScenarioError for anything that is not a well-formed scenario.
Scenario parse_scenario(std::string_view json_text);

// The "driver" preset of call_cost_us.
CallCosts driver_call_costs();

// Two GPUs with smoothly moving readings, for demos when no scenario file is given.
Scenario builtin_scenario();

} // namespace nvml_sim
