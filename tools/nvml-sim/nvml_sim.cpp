// The exported NVML entry points of the simulator (built as libnvidia-ml.so.1). Each call checks
// the session and its arguments, answers from the scenario loaded by the last nvmlInit, spends
// the scenario's call cost, is counted, and appends a line to the trace file when NVML_SIM_TRACE
// is set. Nothing here may throw across the C ABI: only nvmlInit allocates, and it catches.

#include "power_link.hpp"
#include "scenario.hpp"
#include "telemetry/nvml_api.hpp"
#include "telemetry/nvml_error_strings.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// Handles are addresses in a static array; the slot a handle points at is its GPU index.
struct nvmlDevice_st {
  unsigned char unused;
};

namespace {

using nvml_sim::Function;
using nvml_sim::GpuScript;
using nvml_sim::index_of;
using nvml_sim::kFunctionCount;
using nvml_sim::kFunctionNames;
using nvml_sim::kMaxGpus;
using nvml_sim::Reading;
using nvml_sim::Scenario;
using nvml_sim::Series;
using nvml_sim::Stall;
using nvml_sim::power::Reference;

nvmlDevice_st g_devices[kMaxGpus];

// What nvmlPciInfo_t.pciDeviceId holds in its low 16 bits for every NVIDIA GPU.
constexpr unsigned kNvidiaVendorId = 0x10de;

// Calls per entry point since the library was loaded, for NVML_SIM_COUNTS. Atomics with trivial
// destructors, so they are still readable while the process exits.
std::atomic<unsigned long long> g_calls[kFunctionCount];

struct Session {
  bool open = false;
  Scenario scenario;
  double started = 0.0; // monotonic seconds at the nvmlInit that loaded the scenario
};

// Built on first use, so loading the library runs no constructor that could fail.
Session &session() {
  static Session s;
  return s;
}

timespec monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

double seconds(const timespec &ts) noexcept {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long long nanoseconds(const timespec &ts) noexcept {
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Spins rather than sleeps: a driver's cost is CPU time spent in an ioctl.
void busy_wait(double microseconds) noexcept {
  if (!(microseconds > 0.0)) {
    return;
  }
  const long long deadline = nanoseconds(monotonic_now()) + std::llround(microseconds * 1000.0);
  while (nanoseconds(monotonic_now()) < deadline) {
  }
}

// Resumes after a signal for the time left, so a handler installed without SA_RESTART does not
// cut a stall short.
void sleep_for(double secs) noexcept {
  if (!(secs > 0.0)) {
    return;
  }
  const double whole = std::floor(secs);
  timespec left{static_cast<time_t>(whole), static_cast<long>((secs - whole) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Writes one whole line with one write() on an O_APPEND descriptor, so lines from several
// processes sharing a trace file never interleave and nothing is lost if the caller crashes.
void write_line(int fd, const char *line, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = write(fd, line, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    line += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Appends "<monotonic s.us> <body>\n" to the trace file, if there is one (see README.md).
void trace_line(const char *body) noexcept {
  const char *path = std::getenv("NVML_SIM_TRACE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  const timespec now = monotonic_now();
  char line[512];
  const int size = std::snprintf(line, sizeof line, "%lld.%06ld %s\n",
                                 static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, body);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    static bool warned = false; // one complaint per process, not one per call
    if (!warned) {
      warned = true;
      char message[512];
      const int n = std::snprintf(message, sizeof message, "nvml-sim: %s: cannot open trace: %s\n",
                                  path, std::strerror(errno));
      write_line(STDERR_FILENO, message, static_cast<std::size_t>(n));
    }
    return;
  }
  write_line(fd, line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
  close(fd);
}

// A call: "<function> [<int arg>...] -> <result>".
void trace(const char *function, std::initializer_list<long long> args,
           const char *result) noexcept {
  char body[400];
  int size = std::snprintf(body, sizeof body, "%s", function);
  for (const long long arg : args) {
    size += std::snprintf(body + size, sizeof body - static_cast<std::size_t>(size), " %lld", arg);
  }
  std::snprintf(body + size, sizeof body - static_cast<std::size_t>(size), " -> %s", result);
  trace_line(body);
}

// A stall: "stall-begin|stall-end <function> <gpu> <seconds> <error>", so that a test can wait
// for the moment a call hangs and for the moment it is let go, instead of guessing from gaps.
void trace_stall(const char *what, Function function, std::size_t gpu, double secs,
                 nvmlReturn_t error) noexcept {
  char body[256];
  std::snprintf(body, sizeof body, "%s %s %zu %g %d", what, kFunctionNames[index_of(function)], gpu,
                secs, error);
  trace_line(body);
}

// What every call does before it returns: it is counted and spends its cost.
void account(Function function) noexcept {
  g_calls[index_of(function)].fetch_add(1, std::memory_order_relaxed);
  busy_wait(session().scenario.call_cost_us[index_of(function)]);
}

nvmlReturn_t traced(Function function, std::initializer_list<long long> args,
                    nvmlReturn_t status) noexcept {
  account(function);
  char result[16];
  std::snprintf(result, sizeof result, "%d", status);
  trace(kFunctionNames[index_of(function)], args, result);
  return status;
}

// Format: one "<function> <calls>" line per entry point, in a fixed order (see README.md).
// Rewritten whole each time, so the file always holds the totals of one moment.
void write_counts() noexcept {
  const char *path = std::getenv("NVML_SIM_COUNTS");
  if (path == nullptr || *path == '\0') {
    return;
  }
  char text[64 * kFunctionCount];
  std::size_t size = 0;
  for (std::size_t i = 0; i < kFunctionCount; ++i) {
    const int n = std::snprintf(text + size, sizeof text - size, "%s %llu\n", kFunctionNames[i],
                                g_calls[i].load(std::memory_order_relaxed));
    size += static_cast<std::size_t>(n);
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    static bool warned = false; // one complaint per process
    if (!warned) {
      warned = true;
      char message[512];
      const int n =
          std::snprintf(message, sizeof message, "nvml-sim: %s: cannot write counts: %s\n", path,
                        std::strerror(errno));
      write_line(STDERR_FILENO, message, static_cast<std::size_t>(n));
    }
    return;
  }
  write_line(fd, text, size);
  close(fd);
}

// Also covers a process that exits, or unloads us, without nvmlShutdown.
[[gnu::destructor]] void write_counts_at_exit() noexcept {
  write_counts();
}

// The slot a handle points at, whether or not a GPU is there now; nullopt for foreign pointers.
std::optional<std::size_t> slot_of(nvmlDevice_t device) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(device);
  const auto first = reinterpret_cast<std::uintptr_t>(&g_devices[0]);
  if (address < first || address - first >= sizeof g_devices) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(address - first) / sizeof g_devices[0];
}

// The GPU index a trace line shows for a handle; -1 for one that is not ours.
long long trace_index(nvmlDevice_t device) noexcept {
  const auto slot = slot_of(device);
  return slot ? static_cast<long long>(*slot) : -1;
}

double session_time() noexcept {
  return seconds(monotonic_now()) - session().started;
}

// The clients' clock, which "absent" counts on too: from the driver model's start, or from
// nvmlInit without one.
double scenario_time() noexcept {
  return nvml_sim::power::model_time().value_or(session_time());
}

// A GPU gone from NVML's view ("absent"): not found, and its handles name nothing.
bool absent(std::size_t index) noexcept {
  return session().scenario.gpus[index].absent_at(scenario_time());
}

// Lost from `lost_at_s` on, until `back_at_s` when the scenario gives it (a reset).
bool gpu_is_lost(const GpuScript &gpu, double t) noexcept {
  return gpu.lost_at_s && t >= *gpu.lost_at_s && !(gpu.back_at_s && t >= *gpu.back_at_s);
}

// For a call that got past the argument checks: sleeps through the stalls of this function on
// this GPU that are due (each fires once), then says whether the call fails instead of
// answering, with a stall's error, because the GPU is lost by then, or because it is failing.
nvmlReturn_t disturbance(std::size_t index, Function function) noexcept {
  GpuScript &gpu = session().scenario.gpus[index];
  const double t = session_time();
  bool stalled = false;
  double pause = 0.0;
  nvmlReturn_t error = NVML_SUCCESS;
  for (Stall &stall : gpu.stalls) {
    if (!stall.fired && stall.function == function && t >= stall.at_s) {
      stall.fired = true;
      stalled = true;
      pause += stall.seconds;
      if (error == NVML_SUCCESS) {
        error = stall.error;
      }
    }
  }
  if (stalled) {
    trace_stall("stall-begin", function, index, pause, error);
    sleep_for(pause);
    trace_stall("stall-end", function, index, pause, error);
  }
  if (error == NVML_SUCCESS && gpu_is_lost(gpu, session_time())) {
    error = NVML_ERROR_GPU_IS_LOST;
  }
  if (error == NVML_SUCCESS && gpu.failing_at(session_time())) {
    error = gpu.failing_error;
  }
  return error;
}

// The checks every device query shares, in one fixed order: session, handle, output, then the
// stalls and loss. Otherwise the GPU's script is passed to answer(), which gives the return code.
template <typename Answer>
nvmlReturn_t query(Function function, nvmlDevice_t device, const void *output,
                   Answer answer) noexcept {
  Session &s = session();
  if (!s.open) {
    return NVML_ERROR_UNINITIALIZED;
  }
  const auto slot = slot_of(device);
  if (!slot || *slot >= s.scenario.gpus.size() || absent(*slot)) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (output == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  const Reference power(kFunctionNames[index_of(function)], *slot, trace_line);
  if (const nvmlReturn_t failed = disturbance(*slot, function); failed != NVML_SUCCESS) {
    return failed;
  }
  return answer(s.scenario.gpus[*slot]);
}

nvmlReturn_t read_unsigned(Series &series, unsigned *out) noexcept {
  const Reading reading = series.next(session_time());
  if (reading.status == NVML_SUCCESS) {
    // The parser keeps these series within unsigned int.
    *out = static_cast<unsigned>(reading.value);
  }
  return reading.status;
}

nvmlReturn_t get_unsigned(Function function, nvmlDevice_t device, Series GpuScript::*series,
                          unsigned *out) noexcept {
  return traced(function, {trace_index(device)}, query(function, device, out, [&](GpuScript &gpu) {
                  return read_unsigned(gpu.*series, out);
                }));
}

nvmlReturn_t init(Function function) noexcept {
  Session &s = session();
  s.open = false;
  const char *path = std::getenv("NVML_SIM_SCENARIO");
  const bool from_file = path != nullptr && *path != '\0';
  try {
    s.scenario = Scenario{};
    Scenario scenario;
    if (from_file) {
      std::FILE *file = std::fopen(path, "rb");
      if (file == nullptr) {
        throw nvml_sim::ScenarioError(std::string("cannot open: ") + std::strerror(errno));
      }
      std::string text;
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
      }
      const int read_errno = errno;
      const bool failed = std::ferror(file) != 0;
      std::fclose(file);
      if (failed) {
        throw nvml_sim::ScenarioError(std::string("cannot read: ") + std::strerror(read_errno));
      }
      scenario = nvml_sim::parse_scenario(text);
    } else {
      scenario = nvml_sim::builtin_scenario();
    }
    // Costs hold from this call on, even when a scripted failure keeps the session closed.
    s.scenario.call_cost_us = scenario.call_cost_us;
    if (scenario.init_error != NVML_SUCCESS) {
      return traced(function, {}, scenario.init_error);
    }
    nvml_sim::power::begin_session(scenario);
    s.scenario = std::move(scenario);
  } catch (const std::exception &e) {
    const std::string message = std::string("nvml-sim: ") +
                                (from_file ? path : "built-in scenario") + ": " + e.what() + "\n";
    write_line(STDERR_FILENO, message.data(), message.size());
    return traced(function, {}, NVML_ERROR_UNKNOWN);
  }
  s.started = seconds(monotonic_now());
  s.open = true;
  // Opening a session reaches every GPU: a sleeping one wakes before nvmlInit returns.
  { const Reference power(kFunctionNames[index_of(function)], Reference::kAllGpus, trace_line); }
  return traced(function, {}, NVML_SUCCESS);
}

nvmlReturn_t get_count(Function function, unsigned *count) noexcept {
  const Session &s = session();
  nvmlReturn_t status = NVML_SUCCESS;
  if (!s.open) {
    status = NVML_ERROR_UNINITIALIZED;
  } else if (count == nullptr) {
    status = NVML_ERROR_INVALID_ARGUMENT;
  } else {
    const Reference power(kFunctionNames[index_of(function)], Reference::kAllGpus, trace_line);
    if (s.scenario.count_error != NVML_SUCCESS) {
      status = s.scenario.count_error;
    } else {
      *count = static_cast<unsigned>(s.scenario.gpus.size());
    }
  }
  return traced(function, {}, status);
}

nvmlReturn_t get_handle(Function function, unsigned index, nvmlDevice_t *device) noexcept {
  Session &s = session();
  nvmlReturn_t status = NVML_SUCCESS;
  if (!s.open) {
    status = NVML_ERROR_UNINITIALIZED;
  } else if (device == nullptr || index >= s.scenario.gpus.size()) {
    status = NVML_ERROR_INVALID_ARGUMENT;
  } else if (absent(index)) {
    status = NVML_ERROR_NOT_FOUND;
  } else {
    const Reference power(kFunctionNames[index_of(function)], Reference::kAllGpus, trace_line);
    if (const nvmlReturn_t failed = disturbance(index, function); failed != NVML_SUCCESS) {
      status = failed;
    } else if (const nvmlReturn_t refused = s.scenario.gpus[index].handle_error_at(session_time());
               refused != NVML_SUCCESS) {
      status = refused;
    } else {
      *device = &g_devices[index];
    }
  }
  return traced(function, {index}, status);
}

// The id as the trace shows it: printable ASCII without blanks, cut short, so a line stays one
// line whatever a caller passes.
void printable_bus_id(const char *bus_id, char (&shown)[48]) noexcept {
  if (bus_id == nullptr) {
    std::snprintf(shown, sizeof shown, "(null)");
    return;
  }
  std::size_t n = 0;
  for (const char *c = bus_id; *c != '\0' && n + 1 < sizeof shown; ++c) {
    shown[n++] = *c > ' ' && *c < 0x7f ? *c : '?';
  }
  shown[n] = '\0';
  if (n == 0) {
    std::snprintf(shown, sizeof shown, "\"\"");
  }
}

// A GPU found by its place on the bus, as by its index: the handle naming its slot. The search
// runs on the bus ids NVML listed at nvmlInit, so a bus id with no GPU present behind it (none
// there, or the one there absent) wakes nothing: a GPU that is not on the bus cannot be woken.
nvmlReturn_t get_handle_by_bus_id(Function function, const char *bus_id,
                                  nvmlDevice_t *device) noexcept {
  Session &s = session();
  nvmlReturn_t status = NVML_SUCCESS;
  long long shown_index = -1;
  if (!s.open) {
    status = NVML_ERROR_UNINITIALIZED;
  } else if (bus_id == nullptr || device == nullptr) {
    status = NVML_ERROR_INVALID_ARGUMENT;
  } else if (const auto address = nvml_sim::parse_pci_bus_id(bus_id); !address) {
    status = NVML_ERROR_INVALID_ARGUMENT;
  } else {
    const auto &gpus = s.scenario.gpus;
    const auto found = std::find_if(gpus.begin(), gpus.end(), [&](const GpuScript &gpu) {
      return gpu.pci == *address && !absent(static_cast<std::size_t>(&gpu - gpus.data()));
    });
    if (found == gpus.end()) {
      status = NVML_ERROR_NOT_FOUND;
    } else {
      const Reference power(kFunctionNames[index_of(function)], Reference::kAllGpus, trace_line);
      const auto index = static_cast<std::size_t>(found - gpus.begin());
      shown_index = static_cast<long long>(index);
      if (const nvmlReturn_t failed = disturbance(index, function); failed != NVML_SUCCESS) {
        status = failed;
      } else if (const nvmlReturn_t refused = found->handle_error_at(session_time());
                 refused != NVML_SUCCESS) {
        status = refused;
      } else {
        *device = &g_devices[index];
      }
    }
  }
  account(function);
  char shown[48];
  printable_bus_id(bus_id, shown);
  char body[160];
  std::snprintf(body, sizeof body, "%s %s %lld -> %d", kFunctionNames[index_of(function)], shown,
                shown_index, status);
  trace_line(body);
  return status;
}

} // namespace

#define NVML_SIM_EXPORT extern "C" [[gnu::visibility("default")]]

NVML_SIM_EXPORT nvmlReturn_t nvmlInit_v2() {
  return init(Function::InitV2);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlInit() {
  return init(Function::Init);
}

// A scripted failure still ends the session: callers ignore shutdown failures and must be able
// to init again. Calling it more often than init is not an error, as with the real library.
NVML_SIM_EXPORT nvmlReturn_t nvmlShutdown() {
  Session &s = session();
  const nvmlReturn_t status = s.open ? s.scenario.shutdown_error : NVML_SUCCESS;
  if (s.open) {
    nvml_sim::power::end_session();
  }
  s.open = false;
  s.scenario.gpus.clear();
  traced(Function::Shutdown, {}, status);
  write_counts();
  return status;
}

NVML_SIM_EXPORT const char *nvmlErrorString(nvmlReturn_t result) {
  const char *text = ostrel::nvml_known_error_text(result);
  account(Function::ErrorString);
  char line[64];
  std::snprintf(line, sizeof line, "\"%s\"", text);
  trace(kFunctionNames[index_of(Function::ErrorString)], {result}, line);
  return text;
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned *count) {
  return get_count(Function::GetCountV2, count);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetCount(unsigned *count) {
  return get_count(Function::GetCount, count);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t *device) {
  return get_handle(Function::GetHandleByIndexV2, index, device);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex(unsigned index, nvmlDevice_t *device) {
  return get_handle(Function::GetHandleByIndex, index, device);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned length) {
  const nvmlReturn_t status = query(Function::GetName, device, name, [&](GpuScript &gpu) {
    if (gpu.name_error != NVML_SUCCESS) {
      return gpu.name_error;
    }
    if (!gpu.name) {
      return NVML_ERROR_NOT_SUPPORTED;
    }
    if (gpu.name->size() + 1 > length) {
      return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    std::memcpy(name, gpu.name->data(), gpu.name->size());
    name[gpu.name->size()] = '\0';
    return NVML_SUCCESS;
  });
  return traced(Function::GetName, {trace_index(device), length}, status);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned *limit) {
  return get_unsigned(Function::GetEnforcedPowerLimit, device, &GpuScript::enforced_power_limit_mw,
                      limit);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device,
                                                               unsigned *limit) {
  return get_unsigned(Function::GetPowerManagementLimit, device,
                      &GpuScript::power_management_limit_mw, limit);
}

// Only the slowdown threshold is scripted; the other types read as not supported.
NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetTemperatureThreshold(nvmlDevice_t device, int type,
                                                               unsigned *temp) {
  const nvmlReturn_t status =
      query(Function::GetTemperatureThreshold, device, temp, [&](GpuScript &gpu) {
        return type == NVML_TEMPERATURE_THRESHOLD_SLOWDOWN
                   ? read_unsigned(gpu.slowdown_temp_c, temp)
                   : NVML_ERROR_NOT_SUPPORTED;
      });
  return traced(Function::GetTemperatureThreshold, {trace_index(device), type}, status);
}

// A query that returns two values fails with the first of its two readings that failed.
static nvmlReturn_t first_failure(const Reading &a, const Reading &b) {
  return a.status != NVML_SUCCESS ? a.status : b.status;
}

// Both series advance on every call, so scripted arrays stay aligned even across failures.
NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory) {
  const nvmlReturn_t status = query(Function::GetMemoryInfo, device, memory, [&](GpuScript &gpu) {
    const double t = session_time();
    const Reading used = gpu.memory_used_bytes.next(t);
    const Reading total = gpu.memory_total_bytes.next(t);
    if (const nvmlReturn_t failed = first_failure(used, total); failed != NVML_SUCCESS) {
      return failed;
    }
    memory->total = total.value;
    memory->used = used.value;
    memory->free = total.value > used.value ? total.value - used.value : 0;
    return NVML_SUCCESS;
  });
  return traced(Function::GetMemoryInfo, {trace_index(device)}, status);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                           nvmlUtilization_t *utilization) {
  const nvmlReturn_t status =
      query(Function::GetUtilizationRates, device, utilization, [&](GpuScript &gpu) {
        const double t = session_time();
        if (const auto &model = session().scenario.power_model) {
          // Busy exactly while another program uses it, on the model's clock.
          const auto *client =
              model->client_at(*slot_of(device), nvml_sim::power::model_time().value_or(t));
          utilization->gpu = client ? client->utilization : 0;
          utilization->memory = client ? client->memory_util : 0;
          return NVML_SUCCESS;
        }
        const Reading busy = gpu.utilization_gpu.next(t);
        const Reading memory = gpu.utilization_memory.next(t);
        if (const nvmlReturn_t failed = first_failure(busy, memory); failed != NVML_SUCCESS) {
          return failed;
        }
        utilization->gpu = static_cast<unsigned>(busy.value);
        utilization->memory = static_cast<unsigned>(memory.value);
        return NVML_SUCCESS;
      });
  return traced(Function::GetUtilizationRates, {trace_index(device)}, status);
}

// NVML_TEMPERATURE_GPU is the only sensor the library has ever defined.
NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, int sensor,
                                                      unsigned *temp) {
  const nvmlReturn_t status = query(Function::GetTemperature, device, temp, [&](GpuScript &gpu) {
    return sensor == NVML_TEMPERATURE_GPU ? read_unsigned(gpu.temperature_c, temp)
                                          : NVML_ERROR_INVALID_ARGUMENT;
  });
  return traced(Function::GetTemperature, {trace_index(device), sensor}, status);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned *power) {
  return get_unsigned(Function::GetPowerUsage, device, &GpuScript::power_usage_mw, power);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned *speed) {
  return get_unsigned(Function::GetFanSpeed, device, &GpuScript::fan_speed_pct, speed);
}

// Only the v2/v3 layout is filled; the plain nvmlDeviceGetPciInfo of old libraries wrote a
// shorter record and is not exported.
static nvmlReturn_t get_pci_info(Function function, nvmlDevice_t device, nvmlPciInfo_t *pci) {
  const nvmlReturn_t status = query(function, device, pci, [&](GpuScript &gpu) {
    nvmlPciInfo_t info{};
    // The legacy field holds 15 characters: a domain above 0xffff is cut short there.
    const auto legacy = nvml_sim::nvml_legacy_bus_id(gpu.pci);
    std::memcpy(info.busIdLegacy, legacy.text, sizeof info.busIdLegacy - 1);
    const auto bus_id = nvml_sim::nvml_bus_id(gpu.pci);
    std::memcpy(info.busId, bus_id.text, sizeof info.busId - 1);
    info.domain = gpu.pci.domain;
    info.bus = gpu.pci.bus;
    info.device = gpu.pci.device;
    info.pciDeviceId = kNvidiaVendorId;
    *pci = info;
    return NVML_SUCCESS;
  });
  return traced(function, {trace_index(device)}, status);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci) {
  return get_pci_info(Function::GetPciInfoV3, device, pci);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_t *pci) {
  return get_pci_info(Function::GetPciInfoV2, device, pci);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *bus_id,
                                                              nvmlDevice_t *device) {
  return get_handle_by_bus_id(Function::GetHandleByPciBusIdV2, bus_id, device);
}

NVML_SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId(const char *bus_id,
                                                           nvmlDevice_t *device) {
  return get_handle_by_bus_id(Function::GetHandleByPciBusId, bus_id, device);
}

// Every symbol the viewer's loader asks for must exist here with the declared type. Filling the
// loader's table by member name lets the compiler compare each signature with nvml_api.hpp, and
// entries of the same type cannot trade places unnoticed.
namespace {
#define OSTREL_NVML_SIM_SLOT(member, preferred, fallback, type)                                    \
  std::type_identity_t<type> member = nullptr;
struct ExportTable {
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_SIM_SLOT)
};
#undef OSTREL_NVML_SIM_SLOT

constexpr bool complete(const ExportTable &table) {
#define OSTREL_NVML_SIM_SET(member, preferred, fallback, type) table.member != nullptr &&
  return OSTREL_NVML_FUNCTIONS(OSTREL_NVML_SIM_SET) true;
#undef OSTREL_NVML_SIM_SET
}

constexpr ExportTable kPreferred{
    .init = &nvmlInit_v2,
    .shutdown = &nvmlShutdown,
    .error_string = &nvmlErrorString,
    .device_get_count = &nvmlDeviceGetCount_v2,
    .device_get_handle_by_index = &nvmlDeviceGetHandleByIndex_v2,
    .device_get_name = &nvmlDeviceGetName,
    .device_get_enforced_power_limit = &nvmlDeviceGetEnforcedPowerLimit,
    .device_get_power_management_limit = &nvmlDeviceGetPowerManagementLimit,
    .device_get_temperature_threshold = &nvmlDeviceGetTemperatureThreshold,
    .device_get_memory_info = &nvmlDeviceGetMemoryInfo,
    .device_get_utilization_rates = &nvmlDeviceGetUtilizationRates,
    .device_get_temperature = &nvmlDeviceGetTemperature,
    .device_get_power_usage = &nvmlDeviceGetPowerUsage,
    .device_get_fan_speed = &nvmlDeviceGetFanSpeed,
    .device_get_pci_info = &nvmlDeviceGetPciInfo_v3,
    .device_get_handle_by_pci_bus_id = &nvmlDeviceGetHandleByPciBusId_v2,
};
// The plain names where the loader falls back from a versioned export; every other entry is
// the same function.
constexpr ExportTable fallback_of(ExportTable table) {
  table.init = &nvmlInit;
  table.device_get_count = &nvmlDeviceGetCount;
  table.device_get_handle_by_index = &nvmlDeviceGetHandleByIndex;
  table.device_get_pci_info = &nvmlDeviceGetPciInfo_v2;
  table.device_get_handle_by_pci_bus_id = &nvmlDeviceGetHandleByPciBusId;
  return table;
}
constexpr ExportTable kFallback = fallback_of(kPreferred);
static_assert(complete(kPreferred) && complete(kFallback), "every loader entry has an export");

// Scenarios can give a cost or a stall to every symbol the loader may pick.
#define OSTREL_NVML_SIM_NAMED(member, preferred, fallback, type)                                   \
  static_assert(nvml_sim::function_named(preferred) && nvml_sim::function_named(fallback),         \
                preferred " is missing from NVML_SIM_FUNCTIONS");
OSTREL_NVML_FUNCTIONS(OSTREL_NVML_SIM_NAMED)
#undef OSTREL_NVML_SIM_NAMED
} // namespace
