#include "telemetry/nvml_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/log.hpp"
#include "telemetry/nvml_loader.hpp"
#include "telemetry/utf8.hpp"

namespace ostrel {

namespace {

constexpr double BYTES_PER_GIB = 1073741824.0; // 2^30

std::u32string fallback_name(int gpu_index) {
  const std::string text = "GPU " + std::to_string(gpu_index);
  return std::u32string(text.begin(), text.end());
}

double clamp_percent(double v) {
  return std::max(0.0, std::min(100.0, v));
}
double clamp_non_negative(double v) {
  return std::max(0.0, v);
}

// Calls an NVML entry when both the entry and the handle exist; a missing entry or handle is a
// failed query, like any other.
template <typename Fn, typename... Args>
bool query(Fn fn, const std::optional<nvmlDevice_t> &handle, Args... args) {
  return fn && handle && fn(*handle, args...) == NVML_SUCCESS;
}

// Queries of one poll that also remember what NVML said: whether the GPU answered anything, and
// whether it reported itself lost.
struct PollQueries {
  const std::optional<nvmlDevice_t> &handle;
  bool answered = false;
  bool gone = false;

  template <typename Fn, typename... Args> bool operator()(Fn fn, Args... args) {
    if (!fn || !handle)
      return false;
    const nvmlReturn_t rc = fn(*handle, args...);
    answered = answered || rc == NVML_SUCCESS;
    gone = gone || rc == NVML_ERROR_GPU_IS_LOST;
    return rc == NVML_SUCCESS;
  }
};

} // namespace

bool NVMLManager::_inited = false;
nvmlReturn_t NVMLManager::last_open_code = NVML_SUCCESS;

bool NVMLManager::init(std::string &error) {
  if (_inited)
    return true;
  if (!open_quietly(error))
    return false;
  log_message(LogLevel::INFO, "NVML initialized");
  return true;
}

void NVMLManager::shutdown() {
  if (!_inited)
    return;
  close_quietly();
  log_message(LogLevel::INFO, "NVML shutdown");
}

void NVMLManager::close_quietly() {
  if (!_inited)
    return;
  if (nvml().shutdown)
    nvml().shutdown(); // a failure changes nothing for us
  _inited = false;
}

bool NVMLManager::open_quietly(std::string &error) {
  if (_inited)
    return true;
  if (!nvml().init && !nvml_load(error)) {
    last_open_code = NVML_ERROR_LIBRARY_NOT_FOUND;
    return false;
  }
  const nvmlReturn_t rc = nvml().init();
  last_open_code = rc;
  if (rc != NVML_SUCCESS) {
    error = nvml_error_text(rc);
    return false;
  }
  _inited = true;
  return true;
}

int NVMLManager::device_count() {
  unsigned count = 0;
  if (!nvml().device_get_count || nvml().device_get_count(&count) != NVML_SUCCESS)
    return 0;
  // Far beyond any machine; keeps the count a valid int.
  return static_cast<int>(std::min<unsigned>(count, 1u << 20));
}

NVMLReader::NVMLReader(int index) : gpu_index(index), name(fallback_name(index)) {}

GPUSample NVMLReader::init() {
  GPUSample sample; // stamped now: the start of the attach
  const int count = NVMLManager::device_count();
  if (count == 0)
    return sample;
  // A negative or too large index never reaches NVML.
  if (gpu_index < 0 || gpu_index >= count)
    return sample;
  const NvmlApi &api = nvml();
  nvmlDevice_t dev = nullptr;
  const nvmlReturn_t rc =
      api.device_get_handle_by_index
          ? api.device_get_handle_by_index(static_cast<unsigned>(gpu_index), &dev)
          : NVML_ERROR_FUNCTION_NOT_FOUND;
  if (rc != NVML_SUCCESS) {
    if (rc == NVML_ERROR_GPU_IS_LOST)
      _mark_lost();
    return sample;
  }
  handle = dev;
  _read_name();
  sample.power_limit = _get_power_limit();
  sample.temperature_limit = _get_temp_limit(100.0);
  nvmlMemory_t mem{};
  sample.vram_total = query(api.device_get_memory_info, handle, &mem)
                          ? static_cast<double>(mem.total) / BYTES_PER_GIB
                          : 0.0;
  logf(LogLevel::INFO, "NVML ready for GPU %d (%s)", gpu_index, encode_utf8(name).c_str());
  return sample;
}

void NVMLReader::_read_name() {
  char buf[NVML_DEVICE_NAME_V2_BUFFER_SIZE] = {};
  if (query(nvml().device_get_name, handle, buf, static_cast<unsigned>(sizeof buf))) {
    // Never trust the terminator: read at most the buffer.
    name = decode_utf8_lossy(std::string_view(buf, strnlen(buf, sizeof buf)));
  } else {
    name = fallback_name(gpu_index);
  }
}

void NVMLReader::_mark_lost() {
  _retry_at = g_clocks.monotonic() + LOST_RETRY_S;
  if (lost)
    return;
  lost = true;
  // A lost GPU seldom tells its bus id any more; the power watch may have asked it before.
  if (bus_id.empty())
    find_bus_id();
  logf(LogLevel::ERROR,
       "GPU %d (%s, bus id %s) is lost: NVML reports it gone; its panel shows "
       "\"lost\" and it is asked again every %g s.",
       gpu_index, encode_utf8(name).c_str(), bus_id.empty() ? "unknown" : bus_id.c_str(),
       LOST_RETRY_S);
}

bool NVMLReader::_retry_handle() {
  if (!bus_id.empty())
    return reattach(); // NVML's index order may have changed since
  const NvmlApi &api = nvml();
  nvmlDevice_t dev = nullptr;
  if (gpu_index < 0 || gpu_index >= NVMLManager::device_count() ||
      !api.device_get_handle_by_index ||
      api.device_get_handle_by_index(static_cast<unsigned>(gpu_index), &dev) != NVML_SUCCESS)
    return false;
  handle = dev;
  _read_name();
  return true;
}

bool NVMLReader::find_bus_id() {
  nvmlPciInfo_t pci{};
  if (!query(nvml().device_get_pci_info, handle, &pci))
    return false;
  bus_id.assign(pci.busId, strnlen(pci.busId, sizeof pci.busId));
  return !bus_id.empty();
}

bool NVMLReader::reattach() {
  handle.reset();
  const NvmlApi &api = nvml();
  nvmlDevice_t dev = nullptr;
  if (bus_id.empty() || !api.device_get_handle_by_pci_bus_id ||
      api.device_get_handle_by_pci_bus_id(bus_id.c_str(), &dev) != NVML_SUCCESS)
    return false;
  handle = dev;
  return true;
}

double NVMLReader::_get_power_limit() const {
  const NvmlApi &api = nvml();
  unsigned mw = 0;
  if (query(api.device_get_enforced_power_limit, handle, &mw))
    return mw / 1000.0;
  if (query(api.device_get_power_management_limit, handle, &mw))
    return mw / 1000.0;
  return 1.0;
}

double NVMLReader::_get_temp_limit(double default_limit) const {
  unsigned t = 0;
  if (query(nvml().device_get_temperature_threshold, handle, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN,
            &t) &&
      t != 0)
    return static_cast<double>(t);
  return default_limit;
}

GPUSample NVMLReader::read(std::optional<double> alpha, const GPUSample &prev,
                           RawUtilization *raw) {
  const double now = wall_clock_now(); // the reading's time is when it began
  const NvmlApi &api = nvml();
  if (lost && g_clocks.monotonic() < _retry_at) {
    // Not asked this time; the panel shows "lost", not these values.
    if (raw)
      *raw = {};
    GPUSample s = prev;
    s.timestamp = now;
    return s;
  }
  // Lost at attach, or not found again after NVML was reopened: a handle first.
  const bool attached_now = lost && !handle && _retry_handle();
  PollQueries query{handle};

  double util = prev.utilization, mem_util = prev.memory_util;
  nvmlUtilization_t u{};
  const bool util_ok = query(api.device_get_utilization_rates, &u);
  if (util_ok) {
    util = u.gpu;
    mem_util = u.memory;
  }
  if (raw)
    *raw = {util_ok, u.gpu, u.memory};
  double temp = prev.temperature;
  unsigned t = 0;
  if (query(api.device_get_temperature, NVML_TEMPERATURE_GPU, &t))
    temp = t;
  double power = prev.power_draw;
  unsigned mw = 0;
  if (query(api.device_get_power_usage, &mw))
    power = mw / 1000.0;
  std::optional<double> fan = prev.fan_speed;
  unsigned pct = 0;
  if (query(api.device_get_fan_speed, &pct))
    fan = static_cast<double>(pct);
  double vram_used = prev.vram_used, vram_total = prev.vram_total;
  nvmlMemory_t m{};
  if (query(api.device_get_memory_info, &m)) {
    vram_used = static_cast<double>(m.used) / BYTES_PER_GIB;
    vram_total = static_cast<double>(m.total) / BYTES_PER_GIB;
  }
  // Only this error says the GPU is gone; any other failure is taken as passing.
  if (query.answered) {
    if (lost)
      logf(LogLevel::INFO, "GPU %d (%s) answers again: its panel is live.", gpu_index,
           encode_utf8(name).c_str());
    lost = false;
  } else if (query.gone || lost) {
    _mark_lost();
  }

  if (alpha) { // 0.0 is a weight too: it holds the smoothed values where they are
    const double a = *alpha;
    util = a * util + (1 - a) * prev.utilization;
    mem_util = a * mem_util + (1 - a) * prev.memory_util;
    temp = a * temp + (1 - a) * prev.temperature;
    power = a * power + (1 - a) * prev.power_draw;
    if (fan && prev.fan_speed)
      fan = a * *fan + (1 - a) * *prev.fan_speed;
  }

  GPUSample s = prev;
  s.utilization = clamp_percent(util);
  s.memory_util = clamp_percent(mem_util);
  s.temperature = clamp_non_negative(temp);
  s.power_draw = clamp_non_negative(power);
  s.fan_speed = fan ? std::optional<double>(clamp_percent(*fan)) : std::nullopt;
  s.vram_used = clamp_non_negative(vram_used);
  s.vram_total = clamp_non_negative(vram_total);
  // Limits found at attach stay; only a reported zero power limit is asked again, and a GPU
  // that was lost at attach is asked once it answers.
  s.power_limit = prev.power_limit > 0 && !attached_now ? prev.power_limit : _get_power_limit();
  s.temperature_limit =
      prev.temperature_limit > 0 && !attached_now ? prev.temperature_limit : _get_temp_limit(100.0);
  s.timestamp = now;
  return s;
}

} // namespace ostrel
