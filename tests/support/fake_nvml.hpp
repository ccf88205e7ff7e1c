// An in-process NVML stand-in for unit tests and benchmarks. Each GPU has a small script per
// query (values or error codes, the last one repeating) and every entry point counts its calls.
// install() points the viewer's NVML table at plain functions that read the installed FakeNvml.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "telemetry/nvml_api.hpp"
#include "telemetry/nvml_loader.hpp"

namespace fakenvml {

inline constexpr int MAX_GPUS = 512; // more than X can stack in one window (273 panels)

struct Fail {
  nvmlReturn_t rc;
};
inline Fail fail(nvmlReturn_t rc = NVML_ERROR_UNKNOWN) {
  return Fail{rc};
}

// One scripted outcome: a value, or an error code. Implicit, so that scripts read as plain
// lists: {60, fail(), 70}.
template <typename T> struct Step {
  nvmlReturn_t rc = NVML_SUCCESS;
  T value{};
  template <typename U>
  requires std::is_convertible_v<U, T> Step(U v) : value(v) {}
  Step(Fail f) : rc(f.rc) {}
};

// Outcomes in order; the last repeats for ever. An empty script always fails as unsupported.
template <typename T> class Script {
public:
  Script() = default;
  Script(std::initializer_list<Step<T>> steps) : steps_(steps) {}

  bool empty() const { return steps_.empty(); }
  nvmlReturn_t next(T &out) {
    if (steps_.empty())
      return NVML_ERROR_NOT_SUPPORTED;
    const Step<T> &s = steps_[pos_ < steps_.size() ? pos_ : steps_.size() - 1];
    if (pos_ < steps_.size())
      ++pos_;
    if (s.rc == NVML_SUCCESS)
      out = s.value;
    return s.rc;
  }

private:
  std::vector<Step<T>> steps_;
  size_t pos_ = 0;
};

inline nvmlUtilization_t util(unsigned gpu, unsigned memory) {
  return {gpu, memory};
}
inline nvmlMemory_t mem(unsigned long long total, unsigned long long used) {
  return {total, total >= used ? total - used : 0, used};
}
inline constexpr unsigned long long GIB = 1ull << 30;

struct FakeGpu {
  nvmlReturn_t handle_rc = NVML_SUCCESS;
  // NVML's form, "00000000:01:00.0"; empty: bus index + 1, as the simulator gives.
  std::string bus_id;
  nvmlReturn_t pci_rc = NVML_SUCCESS;
  Script<std::string> name; // raw bytes, copied without any check
  Script<unsigned> enforced_limit_mw, management_limit_mw, slowdown_c;
  Script<nvmlMemory_t> memory;
  Script<nvmlUtilization_t> utilization;
  Script<unsigned> temperature_c, power_mw, fan_pct;
};

struct Calls {
  int init = 0, shutdown = 0, error_string = 0, count = 0, handle = 0, name = 0, enforced = 0,
      management = 0, threshold = 0, memory = 0, utilization = 0, temperature = 0, power = 0,
      fan = 0, pci_info = 0, handle_by_bus_id = 0;
  bool operator==(const Calls &) const = default;
};

struct FakeNvml;
inline FakeNvml *g_installed = nullptr;

struct FakeNvml {
  nvmlReturn_t init_rc = NVML_SUCCESS;
  nvmlReturn_t shutdown_rc = NVML_SUCCESS;
  Script<unsigned> count; // empty: the number of entries in gpus
  std::vector<FakeGpu> gpus;
  Calls calls;
  bool open = false; // between a successful init and a shutdown
  // Called at every device query, so a test can make the driver slow (advance a fake clock).
  void (*on_query)() = nullptr;
  // Called at every init, likewise.
  void (*on_init)() = nullptr;

  explicit FakeNvml(int n_gpus = 1) : gpus(static_cast<size_t>(n_gpus)) {}
  FakeNvml(const FakeNvml &) = delete;
  FakeNvml &operator=(const FakeNvml &) = delete;
  ~FakeNvml() {
    if (g_installed == this)
      uninstall();
  }

  // What the fake's nvmlErrorString gives for a code.
  static std::string error_text(nvmlReturn_t rc) { return "fake NVML error " + std::to_string(rc); }

  void install();
  static void uninstall() {
    g_installed = nullptr;
    ostrel::nvml_install_for_testing(ostrel::NvmlApi{});
  }
};

namespace detail {

// Handles are addresses in this array, one slot per GPU index.
inline char handle_slots[MAX_GPUS];

inline FakeNvml &fake() {
  return *g_installed;
}

// The GPU a handle names, or null for a handle the fake never gave out.
inline FakeGpu *gpu_of(nvmlDevice_t dev) {
  const char *p = reinterpret_cast<const char *>(dev);
  if (p < handle_slots || p >= handle_slots + MAX_GPUS)
    return nullptr;
  const auto i = static_cast<size_t>(p - handle_slots);
  if (i >= fake().gpus.size())
    return nullptr;
  if (fake().on_query)
    fake().on_query();
  return &fake().gpus[i];
}

inline nvmlReturn_t init() {
  ++fake().calls.init;
  if (fake().on_init)
    fake().on_init();
  fake().open = fake().open || fake().init_rc == NVML_SUCCESS;
  return fake().init_rc;
}
inline nvmlReturn_t shutdown() {
  ++fake().calls.shutdown;
  fake().open = false;
  return fake().shutdown_rc;
}

inline std::string bus_id_of(size_t i) {
  const std::string &id = fake().gpus[i].bus_id;
  if (!id.empty())
    return id;
  char text[32];
  std::snprintf(text, sizeof text, "00000000:%02X:00.0", static_cast<unsigned>(i + 1));
  return text;
}

inline const char *error_string(nvmlReturn_t rc) {
  ++fake().calls.error_string;
  static char text[64];
  std::snprintf(text, sizeof text, "fake NVML error %d", rc);
  return text;
}

inline nvmlReturn_t device_get_count(unsigned *n) {
  ++fake().calls.count;
  if (!n)
    return NVML_ERROR_INVALID_ARGUMENT;
  if (fake().count.empty()) {
    *n = static_cast<unsigned>(fake().gpus.size());
    return NVML_SUCCESS;
  }
  return fake().count.next(*n);
}

inline nvmlReturn_t device_get_handle_by_index(unsigned i, nvmlDevice_t *dev) {
  ++fake().calls.handle;
  if (!dev || i >= fake().gpus.size() || i >= static_cast<unsigned>(MAX_GPUS))
    return NVML_ERROR_INVALID_ARGUMENT;
  if (fake().gpus[i].handle_rc != NVML_SUCCESS)
    return fake().gpus[i].handle_rc;
  *dev = reinterpret_cast<nvmlDevice_t>(&handle_slots[i]);
  return NVML_SUCCESS;
}

inline nvmlReturn_t device_get_name(nvmlDevice_t dev, char *buf, unsigned size) {
  ++fake().calls.name;
  FakeGpu *g = gpu_of(dev);
  if (!g || !buf)
    return NVML_ERROR_INVALID_ARGUMENT;
  std::string name;
  const nvmlReturn_t rc = g->name.next(name);
  if (rc != NVML_SUCCESS)
    return rc;
  if (name.size() + 1 > size)
    return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return NVML_SUCCESS;
}

// The queries that fill one value from a script of the GPU.
template <Script<unsigned> FakeGpu::*script, int Calls::*counter>
nvmlReturn_t unsigned_query(nvmlDevice_t dev, unsigned *out) {
  ++(fake().calls.*counter);
  FakeGpu *g = gpu_of(dev);
  if (!g || !out)
    return NVML_ERROR_INVALID_ARGUMENT;
  return (g->*script).next(*out);
}

inline nvmlReturn_t device_get_temperature_threshold(nvmlDevice_t dev, int kind, unsigned *out) {
  ++fake().calls.threshold;
  FakeGpu *g = gpu_of(dev);
  if (!g || !out || kind != NVML_TEMPERATURE_THRESHOLD_SLOWDOWN)
    return NVML_ERROR_INVALID_ARGUMENT;
  return g->slowdown_c.next(*out);
}

inline nvmlReturn_t device_get_temperature(nvmlDevice_t dev, int sensor, unsigned *out) {
  ++fake().calls.temperature;
  FakeGpu *g = gpu_of(dev);
  if (!g || !out || sensor != NVML_TEMPERATURE_GPU)
    return NVML_ERROR_INVALID_ARGUMENT;
  return g->temperature_c.next(*out);
}

inline nvmlReturn_t device_get_memory_info(nvmlDevice_t dev, nvmlMemory_t *out) {
  ++fake().calls.memory;
  FakeGpu *g = gpu_of(dev);
  if (!g || !out)
    return NVML_ERROR_INVALID_ARGUMENT;
  return g->memory.next(*out);
}

inline nvmlReturn_t device_get_utilization_rates(nvmlDevice_t dev, nvmlUtilization_t *out) {
  ++fake().calls.utilization;
  FakeGpu *g = gpu_of(dev);
  if (!g || !out)
    return NVML_ERROR_INVALID_ARGUMENT;
  return g->utilization.next(*out);
}

inline nvmlReturn_t device_get_pci_info(nvmlDevice_t dev, nvmlPciInfo_t *out) {
  ++fake().calls.pci_info;
  FakeGpu *g = gpu_of(dev);
  if (!g || !out)
    return NVML_ERROR_INVALID_ARGUMENT;
  if (g->pci_rc != NVML_SUCCESS)
    return g->pci_rc;
  const std::string id = bus_id_of(static_cast<size_t>(g - fake().gpus.data()));
  *out = nvmlPciInfo_t{};
  std::snprintf(out->busId, sizeof out->busId, "%s", id.c_str());
  return NVML_SUCCESS;
}

// Like the real library: only while the session is open, and by the exact NVML form (the
// tests need no other).
inline nvmlReturn_t device_get_handle_by_pci_bus_id(const char *id, nvmlDevice_t *dev) {
  ++fake().calls.handle_by_bus_id;
  if (!fake().open)
    return NVML_ERROR_UNINITIALIZED;
  if (!id || !dev)
    return NVML_ERROR_INVALID_ARGUMENT;
  for (size_t i = 0; i < fake().gpus.size() && i < static_cast<size_t>(MAX_GPUS); ++i) {
    if (bus_id_of(i) == id) {
      *dev = reinterpret_cast<nvmlDevice_t>(&handle_slots[i]);
      return NVML_SUCCESS;
    }
  }
  return NVML_ERROR_NOT_FOUND;
}

} // namespace detail

inline void FakeNvml::install() {
  g_installed = this;
  // By member name, so that two entries of one signature cannot trade places unnoticed.
  ostrel::nvml_install_for_testing(ostrel::NvmlApi{
      .init = detail::init,
      .shutdown = detail::shutdown,
      .error_string = detail::error_string,
      .device_get_count = detail::device_get_count,
      .device_get_handle_by_index = detail::device_get_handle_by_index,
      .device_get_name = detail::device_get_name,
      .device_get_enforced_power_limit =
          detail::unsigned_query<&FakeGpu::enforced_limit_mw, &Calls::enforced>,
      .device_get_power_management_limit =
          detail::unsigned_query<&FakeGpu::management_limit_mw, &Calls::management>,
      .device_get_temperature_threshold = detail::device_get_temperature_threshold,
      .device_get_memory_info = detail::device_get_memory_info,
      .device_get_utilization_rates = detail::device_get_utilization_rates,
      .device_get_temperature = detail::device_get_temperature,
      .device_get_power_usage = detail::unsigned_query<&FakeGpu::power_mw, &Calls::power>,
      .device_get_fan_speed = detail::unsigned_query<&FakeGpu::fan_pct, &Calls::fan>,
      .device_get_pci_info = detail::device_get_pci_info,
      .device_get_handle_by_pci_bus_id = detail::device_get_handle_by_pci_bus_id,
  });
}

} // namespace fakenvml
