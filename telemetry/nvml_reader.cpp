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
std::optional<double> clamp_percent(const std::optional<double> &v) {
  return v ? std::optional<double>(clamp_percent(*v)) : std::nullopt;
}
std::optional<double> clamp_non_negative(const std::optional<double> &v) {
  return v ? std::optional<double>(clamp_non_negative(*v)) : std::nullopt;
}

// The moving average, only when both the new value and the previous one are there: a first
// reading is taken as it is, not averaged with a value the GPU never gave.
void smooth(std::optional<double> &v, const std::optional<double> &prev, double a) {
  if (v && prev)
    *v = a * *v + (1 - a) * *prev;
}

// Calls an NVML entry when both the entry and the handle exist; a missing entry or handle is a
// failed query, like any other.
template <typename Fn, typename... Args>
bool query(Fn fn, const std::optional<nvmlDevice_t> &handle, Args... args) {
  return fn && handle && fn(*handle, args...) == NVML_SUCCESS;
}

// Queries of one poll that also remember what NVML said: whether the GPU answered, whether it
// reported itself lost, and its last real failure. "Not Supported" is an answer, not a failure:
// the driver gives no such reading on this GPU, which stays so whatever is done. A poll in which
// every query asked says so has answered; one in which the others fail has not.
struct PollQueries {
  const std::optional<nvmlDevice_t> &handle;
  bool success = false;       // some query answered with its reading
  bool not_supported = false; // some query said "Not Supported"
  bool gone = false;
  nvmlReturn_t last_error = NVML_SUCCESS; // the last failure NVML gave, if any

  template <typename Fn, typename... Args> bool operator()(Fn fn, Args... args) {
    if (!fn || !handle)
      return false;
    const nvmlReturn_t rc = fn(*handle, args...);
    success = success || rc == NVML_SUCCESS;
    not_supported = not_supported || rc == NVML_ERROR_NOT_SUPPORTED;
    gone = gone || rc == NVML_ERROR_GPU_IS_LOST;
    if (rc != NVML_SUCCESS && rc != NVML_ERROR_NOT_SUPPORTED)
      last_error = rc;
    return rc == NVML_SUCCESS;
  }
  bool answered() const { return success || (not_supported && last_error == NVML_SUCCESS); }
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
  read_at = g_clocks.monotonic();
  const int count = NVMLManager::device_count();
  if (count == 0)
    return sample;
  // A negative or too large index never reaches NVML.
  if (gpu_index < 0 || gpu_index >= count)
    return sample;
  const NvmlApi &api = nvml();
  nvmlDevice_t dev = nullptr;
  const nvmlReturn_t rc = _handle_by_index(dev);
  if (rc != NVML_SUCCESS) {
    _enter(rc == NVML_ERROR_GPU_IS_LOST ? ReaderState::lost : ReaderState::not_attached, rc);
    return sample;
  }
  handle = dev;
  _attached();
  sample.power_limit = _power_limit(sample.power_limit);
  _limit_due = g_clocks.monotonic() + POWER_LIMIT_REFRESH_S;
  sample.temperature_limit = _get_temp_limit(100.0);
  nvmlMemory_t mem{};
  sample.vram_total = query(api.device_get_memory_info, handle, &mem)
                          ? static_cast<double>(mem.total) / BYTES_PER_GIB
                          : 0.0;
  logf(LogLevel::INFO, "NVML ready for GPU %d (%s)", gpu_index, encode_utf8(name).c_str());
  return sample;
}

nvmlReturn_t NVMLReader::_handle_by_index(nvmlDevice_t &dev) const {
  const NvmlApi &api = nvml();
  return api.device_get_handle_by_index
             ? api.device_get_handle_by_index(static_cast<unsigned>(gpu_index), &dev)
             : NVML_ERROR_FUNCTION_NOT_FOUND;
}

void NVMLReader::_attached() {
  _read_name();
  // Now, while the GPU answers: the lost line names it, and the power watch needs it.
  find_bus_id();
}

bool NVMLReader::_try_attach() {
  nvmlDevice_t dev = nullptr;
  // The index was found in range at attach; one handle query per try, nothing else.
  const nvmlReturn_t rc = _handle_by_index(dev);
  if (rc != NVML_SUCCESS) {
    // The panel follows the latest cause.
    _enter(rc == NVML_ERROR_GPU_IS_LOST ? ReaderState::lost : ReaderState::not_attached, rc);
    return false;
  }
  handle = dev;
  _attached();
  _enter(ReaderState::live);
  return true;
}

const char *NVMLReader::state_word() const {
  switch (state) {
  case ReaderState::live:
    return "live";
  case ReaderState::lost:
    return "lost";
  case ReaderState::no_data:
    return "no data";
  case ReaderState::not_attached:
    break;
  }
  switch (attach_error) {
  case NVML_ERROR_NO_PERMISSION:
    return "no access";
  case NVML_ERROR_INSUFFICIENT_POWER:
    return "no power";
  default:
    return "error";
  }
}

void NVMLReader::_enter(ReaderState next, nvmlReturn_t why) {
  const ReaderState from = state;
  const nvmlReturn_t from_error = attach_error;
  const double now = g_clocks.monotonic();
  if (next != ReaderState::live)
    last_error = why;
  attach_error = next == ReaderState::not_attached ? why : NVML_SUCCESS;
  if (next != ReaderState::live)
    _retry_at = now + (next == ReaderState::not_attached ? ATTACH_RETRY_S : LOST_RETRY_S);
  if (next == from && attach_error == from_error)
    return;
  state = next;
  ++changes;
  // A GPU lost or answering only errors seldom tells its bus id any more; the power watch may
  // have asked it before.
  if ((next == ReaderState::lost || next == ReaderState::no_data) && bus_id.empty())
    find_bus_id();
  _tell_flaps(now);
  const std::string word = state_word();
  if (("/" + _flap_words + "/").find("/" + word + "/") == std::string::npos)
    _flap_words += (_flap_words.empty() ? "" : "/") + word;
  switch (_flaps.change(now)) {
  case FlapLog::Line::full:
    _log_change(from);
    break;
  case FlapLog::Line::spell:
    _log_flaps(_flaps.spell_start(), "in", "; its further changes are summed up once a minute");
    break;
  case FlapLog::Line::counted:
    break;
  }
}

void NVMLReader::_tell_flaps(double now) {
  if (const auto summary = _flaps.due(now))
    _log_flaps(*summary, "in the last", "");
}

void NVMLReader::_log_flaps(const FlapLog::Summary &summary, const char *span, const char *tail) {
  logf(LogLevel::WARNING, "GPU %d (%s) went %s %d times %s %.0f s; last error \"%s\"; now %s%s.",
       gpu_index, encode_utf8(name).c_str(), _flap_words.c_str(), summary.changes, span,
       summary.seconds, nvml_error_text(last_error).c_str(), state_word(), tail);
  _flap_words.clear();
}

void NVMLReader::_log_change(ReaderState from) const {
  const std::string gpu_name = encode_utf8(name);
  switch (state) {
  case ReaderState::live:
    if (from == ReaderState::not_attached)
      logf(LogLevel::INFO, "NVML ready for GPU %d (%s); its panel is live.", gpu_index,
           gpu_name.c_str());
    else
      logf(LogLevel::INFO, "GPU %d (%s) answers again: its panel is live.", gpu_index,
           gpu_name.c_str());
    break;
  case ReaderState::not_attached:
    if (from != ReaderState::not_attached)
      logf(LogLevel::WARNING,
           "GPU %d cannot be attached: NVML says \"%s\"; its panel says why, and the attach "
           "is tried again every %g s.",
           gpu_index, nvml_error_text(attach_error).c_str(), ATTACH_RETRY_S);
    else
      logf(LogLevel::WARNING, "GPU %d still cannot be attached: NVML now says \"%s\".", gpu_index,
           nvml_error_text(attach_error).c_str());
    break;
  case ReaderState::lost:
    logf(LogLevel::ERROR,
         "GPU %d (%s, bus id %s) is lost: NVML reports it gone; its panel shows "
         "\"lost\" and it is asked again every %g s.",
         gpu_index, gpu_name.c_str(), _bus_id_text(), LOST_RETRY_S);
    break;
  case ReaderState::no_data:
    logf(LogLevel::WARNING,
         "GPU %d (%s, bus id %s) answers only errors: every query failed for over %g s, the "
         "last with \"%s\"; its panel shows \"no data\" and it is asked again every %g s.",
         gpu_index, gpu_name.c_str(), _bus_id_text(), NO_DATA_AFTER_S,
         nvml_error_text(last_error).c_str(), LOST_RETRY_S);
    break;
  }
}

const char *NVMLReader::_bus_id_text() const {
  return bus_id.empty() ? "unknown" : bus_id.c_str();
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

bool NVMLReader::_retry_handle() {
  if (!bus_id.empty())
    return reattach(); // NVML's index order may have changed since
  nvmlDevice_t dev = nullptr;
  if (gpu_index < 0 || gpu_index >= NVMLManager::device_count() ||
      _handle_by_index(dev) != NVML_SUCCESS)
    return false;
  handle = dev;
  _attached();
  return true;
}

double NVMLReader::_next_power_limit(double prev_limit, bool attached_now, bool answered) {
  // A reported zero limit is asked again at every read, and a GPU that was lost at attach once
  // it answers. Any other limit is asked again about once a second, not at every poll: a
  // laptop's enforced limit moves with its power adapter and Dynamic Boost, and the query costs
  // driver time. A poll in which nothing answered leaves it due for the next.
  const double now = g_clocks.monotonic();
  const bool every_read = prev_limit <= 0 || attached_now;
  if (!every_read && (!answered || now < _limit_due))
    return prev_limit;
  _limit_due = now + POWER_LIMIT_REFRESH_S;
  return _power_limit(prev_limit);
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

double NVMLReader::_power_limit(double known) {
  const NvmlApi &api = nvml();
  unsigned mw = 0;
  if (query(api.device_get_enforced_power_limit, handle, &mw)) {
    _enforced_answered = true;
    return mw / 1000.0;
  }
  // The management limit is another figure (the configured cap, above the enforced one on a
  // laptop on battery): once the enforced limit has answered, a failure of it keeps that.
  if (!_enforced_answered && query(api.device_get_power_management_limit, handle, &mw))
    return mw / 1000.0;
  return known; // a query that fails takes no limit away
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
  const double mono = g_clocks.monotonic();
  read_at = mono;
  const NvmlApi &api = nvml();
  // Nothing read this time: the values kept, the panel showing why instead of them.
  const auto unread = [&] {
    if (raw)
      *raw = {};
    GPUSample s = prev;
    s.timestamp = now;
    return s;
  };
  _tell_flaps(mono); // the changes of a spell, summed up, also once they have stopped
  if (state != ReaderState::live && mono < _retry_at)
    return unread();
  // Not attached at start-up: the attach again, and the limits with this read.
  bool attached_now = false;
  if (state == ReaderState::not_attached) {
    if (!_try_attach())
      return unread();
    attached_now = true;
  }
  // Lost at attach, or not found again after NVML was reopened: a handle first.
  attached_now = attached_now || (state == ReaderState::lost && !handle && _retry_handle());
  PollQueries ask{handle};

  // Each metric as the last read left it (absent while never given), replaced by what answers.
  std::optional<double> util = prev.utilization, mem_util = prev.memory_util;
  nvmlUtilization_t u{};
  const bool util_ok = ask(api.device_get_utilization_rates, &u);
  if (util_ok) {
    util = u.gpu;
    mem_util = u.memory;
  }
  if (raw)
    *raw = {util_ok, u.gpu, u.memory};
  std::optional<double> temp = prev.temperature;
  unsigned t = 0;
  if (ask(api.device_get_temperature, NVML_TEMPERATURE_GPU, &t))
    temp = t;
  std::optional<double> power = prev.power_draw;
  unsigned mw = 0;
  if (ask(api.device_get_power_usage, &mw))
    power = mw / 1000.0;
  std::optional<double> fan = prev.fan_speed;
  unsigned pct = 0;
  if (ask(api.device_get_fan_speed, &pct))
    fan = static_cast<double>(pct);
  double vram_used = prev.vram_used, vram_total = prev.vram_total;
  nvmlMemory_t m{};
  if (ask(api.device_get_memory_info, &m)) {
    vram_used = static_cast<double>(m.used) / BYTES_PER_GIB;
    vram_total = static_cast<double>(m.total) / BYTES_PER_GIB;
  }
  // Only this error says the GPU is gone. Any other failure passes, unless nothing has
  // answered for NO_DATA_AFTER_S: a GPU off the bus often says "Unknown Error" instead.
  if (ask.answered()) {
    _failing_since.reset();
    _enter(ReaderState::live);
  } else if (ask.gone || state == ReaderState::lost) {
    _failing_since.reset();
    _enter(ReaderState::lost, NVML_ERROR_GPU_IS_LOST);
  } else if (ask.last_error != NVML_SUCCESS) {
    last_error = ask.last_error;
    if (!_failing_since)
      _failing_since = mono;
    if (state == ReaderState::no_data || mono - *_failing_since > NO_DATA_AFTER_S)
      _enter(ReaderState::no_data, ask.last_error);
  }

  if (alpha) { // 0.0 is a weight too: it holds the smoothed values where they are
    smooth(util, prev.utilization, *alpha);
    smooth(mem_util, prev.memory_util, *alpha);
    smooth(temp, prev.temperature, *alpha);
    smooth(power, prev.power_draw, *alpha);
    smooth(fan, prev.fan_speed, *alpha);
  }

  GPUSample s = prev;
  s.utilization = clamp_percent(util);
  s.memory_util = clamp_percent(mem_util);
  s.temperature = clamp_non_negative(temp);
  s.power_draw = clamp_non_negative(power);
  s.fan_speed = clamp_percent(fan);
  s.vram_used = clamp_non_negative(vram_used);
  s.vram_total = clamp_non_negative(vram_total);
  s.power_limit = _next_power_limit(prev.power_limit, attached_now, ask.answered());
  s.temperature_limit =
      prev.temperature_limit > 0 && !attached_now ? prev.temperature_limit : _get_temp_limit(100.0);
  s.timestamp = now;
  return s;
}

} // namespace ostrel
