// Scenario parsing and playback for the NVML simulator. Every malformed input becomes a
// ScenarioError that names the offending JSON path, because that line is all a test author sees.

#include "scenario.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>

namespace nvml_sim {
namespace {

using json = nlohmann::json;

constexpr unsigned long long kUintMax = std::numeric_limits<unsigned int>::max();
constexpr unsigned long long kUllMax = std::numeric_limits<unsigned long long>::max();
constexpr unsigned long long kCodeMax = std::numeric_limits<nvmlReturn_t>::max();

[[noreturn]] void fail(const std::string &where, const std::string &problem) {
  throw ScenarioError(where + ": " + problem);
}

std::string member(const std::string &where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

std::string element(const std::string &where, std::size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

void check_keys(const json &object, const std::string &where,
                std::initializer_list<std::string_view> allowed) {
  for (const auto &item : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
      fail(member(where, item.key()), "unknown key");
    }
  }
}

unsigned long long parse_uint(const json &j, const std::string &where, unsigned long long limit) {
  // nlohmann stores every non-negative integer literal that fits 64 bits as number_unsigned;
  // negatives, fractions and larger literals land in the other number kinds and are refused.
  if (j.is_number_unsigned()) {
    const auto value = j.get<unsigned long long>();
    if (value <= limit) {
      return value;
    }
  }
  fail(where, "expected an integer in 0.." + std::to_string(limit) + ", got " + j.dump());
}

nvmlReturn_t parse_code(const json &j, const std::string &where, bool allow_success) {
  if (j.is_number_unsigned()) {
    const auto value = j.get<unsigned long long>();
    if (value <= kCodeMax && (allow_success || value != 0)) {
      return static_cast<nvmlReturn_t>(value);
    }
  }
  fail(where, std::string("expected an NVML return code (an integer in ") +
                  (allow_success ? "0" : "1") + ".." + std::to_string(kCodeMax) + "), got " +
                  j.dump());
}

double parse_double(const json &j, const std::string &where, bool positive) {
  if (j.is_number()) {
    const double value = j.get<double>();
    if (std::isfinite(value) && (!positive || value > 0.0)) {
      return value;
    }
  }
  fail(where, std::string(positive ? "expected a number above 0" : "expected a number") + ", got " +
                  j.dump());
}

// A non-negative quantity of time, at most `max`.
double parse_duration(const json &j, const std::string &where, double max) {
  if (j.is_number()) {
    const double value = j.get<double>();
    if (value >= 0.0 && value <= max) {
      return value;
    }
  }
  // Every finite maximum is a whole number.
  const std::string range = std::isinf(max) ? "a number of at least 0"
                                            : "a number in 0.." + std::to_string(std::lround(max));
  fail(where, "expected " + range + ", got " + j.dump());
}

// A longer busy-wait or stall is a typing slip, and would hang the test that meets it.
constexpr double kMaxCallCostUs = 1e6;
constexpr double kMaxStallS = 3600.0;
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

CallCosts parse_call_costs(const json &j, const std::string &where) {
  if (j == "driver") {
    return driver_call_costs();
  }
  if (!j.is_object()) {
    fail(where,
         "expected \"driver\" or an object from function name to microseconds, got " + j.dump());
  }
  CallCosts costs{};
  for (const auto &item : j.items()) {
    const std::string at = member(where, item.key());
    const auto function = function_named(item.key());
    if (!function) {
      fail(at, "unknown function");
    }
    costs[index_of(*function)] = parse_duration(item.value(), at, kMaxCallCostUs);
  }
  return costs;
}

Stall parse_stall(const json &j, const std::string &where) {
  if (!j.is_object()) {
    fail(where, "expected an object with function, at_s and seconds, got " + j.dump());
  }
  check_keys(j, where, {"function", "at_s", "seconds", "error"});
  for (const char *key : {"function", "at_s", "seconds"}) {
    if (!j.contains(key)) {
      fail(member(where, key), "missing");
    }
  }
  const std::string at = member(where, "function");
  const json &name = j.at("function");
  const auto function =
      name.is_string() ? function_named(name.get_ref<const std::string &>()) : std::nullopt;
  if (!function) {
    fail(at, "expected the name of an NVML function, got " + name.dump());
  }
  if (!acts_on_one_gpu(*function)) {
    fail(at, name.dump() + " does not act on one GPU");
  }
  Stall stall;
  stall.function = *function;
  stall.at_s = parse_duration(j.at("at_s"), member(where, "at_s"), kUnbounded);
  stall.seconds = parse_duration(j.at("seconds"), member(where, "seconds"), kMaxStallS);
  if (j.contains("error")) {
    stall.error = parse_code(j.at("error"), member(where, "error"), false);
  }
  return stall;
}

// A single reading: a number, null (not supported) or {"error": N}.
std::optional<Reading> parse_reading(const json &j, const std::string &where,
                                     unsigned long long limit) {
  if (j.is_null()) {
    return Reading{NVML_ERROR_NOT_SUPPORTED, 0};
  }
  if (j.is_number()) {
    return Reading{NVML_SUCCESS, parse_uint(j, where, limit)};
  }
  if (j.is_object() && j.contains("error")) {
    check_keys(j, where, {"error"});
    return Reading{parse_code(j.at("error"), member(where, "error"), false), 0};
  }
  return std::nullopt;
}

Wave parse_wave(const json &object, const std::string &where, unsigned long long limit) {
  check_keys(object, where, {"wave"});
  const std::string at = member(where, "wave");
  const json &j = object.at("wave");
  if (!j.is_object()) {
    fail(at, "expected an object with min, max and period_s");
  }
  check_keys(j, at, {"min", "max", "period_s", "phase_s"});
  for (const char *key : {"min", "max", "period_s"}) {
    if (!j.contains(key)) {
      fail(member(at, key), "missing");
    }
  }
  const unsigned long long min = parse_uint(j.at("min"), member(at, "min"), limit);
  const unsigned long long max = parse_uint(j.at("max"), member(at, "max"), limit);
  if (min > max) {
    fail(member(at, "max"), "is below min");
  }
  Wave wave{min, max, parse_double(j.at("period_s"), member(at, "period_s"), true), 0.0};
  if (j.contains("phase_s")) {
    wave.phase_s = parse_double(j.at("phase_s"), member(at, "phase_s"), false);
  }
  return wave;
}

Series parse_series(const json &j, const std::string &where, unsigned long long limit) {
  Series series;
  if (j.is_array()) {
    if (j.empty()) {
      fail(where, "expected at least one entry");
    }
    series.steps.clear();
    for (std::size_t i = 0; i < j.size(); ++i) {
      const std::string at = element(where, i);
      const auto reading = parse_reading(j[i], at, limit);
      if (!reading) {
        fail(at, "expected a number, null or {\"error\": N}");
      }
      series.steps.push_back(*reading);
    }
    return series;
  }
  if (j.is_object() && j.contains("wave")) {
    series.wave = parse_wave(j, where, limit);
    return series;
  }
  const auto reading = parse_reading(j, where, limit);
  if (!reading) {
    fail(where, "expected a number, null, an array or a wave");
  }
  series.steps = {*reading};
  return series;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string parse_hex(const json &j, const std::string &where) {
  if (!j.is_string()) {
    fail(where, "expected a string of hex digits, got " + j.dump());
  }
  const auto &text = j.get_ref<const std::string &>();
  if (text.size() % 2 != 0) {
    fail(where, "odd number of hex digits");
  }
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      fail(where, "not a hex digit at offset " + std::to_string(high < 0 ? i : i + 1));
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

bool parse_bool(const json &j, const std::string &where) {
  if (!j.is_boolean()) {
    fail(where, "expected true or false, got " + j.dump());
  }
  return j.get<bool>();
}

constexpr RuntimeD3 kRuntimeD3Modes[] = {RuntimeD3::Fine, RuntimeD3::Coarse, RuntimeD3::Disabled,
                                         RuntimeD3::DisabledByDefault, RuntimeD3::NotSupported};

// true, false, or the driver's own words for the mode.
RuntimeD3 parse_runtime_d3(const json &j, const std::string &where) {
  if (j.is_boolean()) {
    return j.get<bool>() ? RuntimeD3::Fine : RuntimeD3::DisabledByDefault;
  }
  std::string choices;
  for (const RuntimeD3 mode : kRuntimeD3Modes) {
    if (j.is_string() && j.get_ref<const std::string &>() == runtime_d3_text(mode)) {
      return mode;
    }
    choices += std::string(", \"") + runtime_d3_text(mode) + "\"";
  }
  fail(where, "expected true, false" + choices + ", got " + j.dump());
}

Client parse_client(const json &j, const std::string &where) {
  if (!j.is_object()) {
    fail(where,
         "expected an object with gpu, from_s, utilization and memory_util, got " + j.dump());
  }
  check_keys(j, where, {"gpu", "from_s", "to_s", "utilization", "memory_util"});
  for (const char *key : {"gpu", "from_s", "utilization", "memory_util"}) {
    if (!j.contains(key)) {
      fail(member(where, key), "missing");
    }
  }
  Client client;
  client.gpu = parse_uint(j.at("gpu"), member(where, "gpu"), kMaxGpus - 1);
  client.from_s = parse_duration(j.at("from_s"), member(where, "from_s"), kUnbounded);
  client.to_s = kUnbounded;
  if (j.contains("to_s")) {
    client.to_s = parse_duration(j.at("to_s"), member(where, "to_s"), kUnbounded);
    if (client.to_s <= client.from_s) {
      fail(member(where, "to_s"), "is not after from_s");
    }
  }
  client.utilization =
      static_cast<unsigned>(parse_uint(j.at("utilization"), member(where, "utilization"), 100));
  client.memory_util =
      static_cast<unsigned>(parse_uint(j.at("memory_util"), member(where, "memory_util"), 100));
  return client;
}

// The longest delays a test could want; more is a typing slip that would hang it.
constexpr double kMaxIdleCheckS = 3600.0;
constexpr double kMaxPowerDelayMs = 60000.0;

PowerModel parse_power_model(const json &j, const std::string &where) {
  if (!j.is_object()) {
    fail(where, "expected an object, got " + j.dump());
  }
  check_keys(j, where,
             {"idle_check_s", "resume_delay_ms", "suspending_ms", "session_holds_gpu", "clients"});
  PowerModel model;
  if (j.contains("idle_check_s")) {
    const std::string at = member(where, "idle_check_s");
    model.idle_check_s = parse_duration(j.at("idle_check_s"), at, kMaxIdleCheckS);
    if (!(model.idle_check_s > 0.0)) {
      fail(at, "expected a number above 0, got " + j.at("idle_check_s").dump());
    }
  }
  if (j.contains("resume_delay_ms")) {
    model.resume_delay_ms =
        parse_duration(j.at("resume_delay_ms"), member(where, "resume_delay_ms"), kMaxPowerDelayMs);
  }
  if (j.contains("suspending_ms")) {
    model.suspending_ms =
        parse_duration(j.at("suspending_ms"), member(where, "suspending_ms"), kMaxPowerDelayMs);
  }
  if (j.contains("session_holds_gpu")) {
    model.session_holds_gpu =
        parse_bool(j.at("session_holds_gpu"), member(where, "session_holds_gpu"));
  }
  if (j.contains("clients")) {
    const std::string at = member(where, "clients");
    const json &clients = j.at("clients");
    if (!clients.is_array()) {
      fail(at, "expected an array, got " + clients.dump());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      model.clients.push_back(parse_client(clients[i], element(at, i)));
    }
  }
  return model;
}

struct SeriesKey {
  std::string_view key;
  Series GpuScript::*series;
  unsigned long long limit;
};

constexpr SeriesKey kSeriesKeys[] = {
    {"enforced_power_limit_mw", &GpuScript::enforced_power_limit_mw, kUintMax},
    {"power_management_limit_mw", &GpuScript::power_management_limit_mw, kUintMax},
    {"slowdown_temp_c", &GpuScript::slowdown_temp_c, kUintMax},
    {"utilization_gpu", &GpuScript::utilization_gpu, kUintMax},
    {"utilization_memory", &GpuScript::utilization_memory, kUintMax},
    {"temperature_c", &GpuScript::temperature_c, kUintMax},
    {"power_usage_mw", &GpuScript::power_usage_mw, kUintMax},
    {"fan_speed_pct", &GpuScript::fan_speed_pct, kUintMax},
    {"memory_used_bytes", &GpuScript::memory_used_bytes, kUllMax},
    {"memory_total_bytes", &GpuScript::memory_total_bytes, kUllMax},
};

GpuScript parse_gpu(const json &j, const std::string &where) {
  if (!j.is_object()) {
    fail(where, "expected an object");
  }
  GpuScript gpu;
  for (const auto &item : j.items()) {
    const std::string &key = item.key();
    const json &value = item.value();
    const std::string at = member(where, key);
    const auto series_key = std::find_if(std::begin(kSeriesKeys), std::end(kSeriesKeys),
                                         [&](const SeriesKey &s) { return s.key == key; });
    if (series_key != std::end(kSeriesKeys)) {
      gpu.*(series_key->series) = parse_series(value, at, series_key->limit);
    } else if (key == "name") {
      if (!value.is_string()) {
        fail(at, "expected a string, got " + value.dump());
      }
      gpu.name = value.get<std::string>();
    } else if (key == "name_hex") {
      gpu.name = parse_hex(value, at);
    } else if (key == "name_error") {
      gpu.name_error = parse_code(value, at, true);
    } else if (key == "handle_error") {
      gpu.handle_error = parse_code(value, at, true);
    } else if (key == "handle_error_until_s") {
      gpu.handle_error_until_s = parse_duration(value, at, kUnbounded);
    } else if (key == "failing") {
      if (!value.is_object()) {
        fail(at, "expected an object with from_s, error and an optional to_s, got " + value.dump());
      }
      check_keys(value, at, {"from_s", "to_s", "error"});
      for (const char *required : {"from_s", "error"}) {
        if (!value.contains(required)) {
          fail(member(at, required), "missing");
        }
      }
      gpu.failing_from_s = parse_duration(value.at("from_s"), member(at, "from_s"), kUnbounded);
      gpu.failing_error = parse_code(value.at("error"), member(at, "error"), false);
      if (value.contains("to_s")) {
        gpu.failing_to_s = parse_duration(value.at("to_s"), member(at, "to_s"), kUnbounded);
        if (gpu.failing_to_s <= gpu.failing_from_s) {
          fail(member(at, "to_s"), "is not after from_s");
        }
      }
    } else if (key == "stalls") {
      if (!value.is_array()) {
        fail(at, "expected an array, got " + value.dump());
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        gpu.stalls.push_back(parse_stall(value[i], element(at, i)));
      }
    } else if (key == "lost_at_s") {
      gpu.lost_at_s = parse_duration(value, at, kUnbounded);
    } else if (key == "absent") {
      if (!value.is_object()) {
        fail(at, "expected an object with from_s and an optional to_s, got " + value.dump());
      }
      check_keys(value, at, {"from_s", "to_s"});
      if (!value.contains("from_s")) {
        fail(member(at, "from_s"), "missing");
      }
      gpu.absent_from_s = parse_duration(value.at("from_s"), member(at, "from_s"), kUnbounded);
      if (value.contains("to_s")) {
        gpu.absent_to_s = parse_duration(value.at("to_s"), member(at, "to_s"), kUnbounded);
        if (gpu.absent_to_s <= gpu.absent_from_s) {
          fail(member(at, "to_s"), "is not after from_s");
        }
      }
    } else if (key == "back_at_s") {
      gpu.back_at_s = parse_duration(value, at, kUnbounded);
    } else if (key == "pci_bus_id") {
      const auto address =
          value.is_string() ? parse_pci_bus_id(value.get_ref<const std::string &>()) : std::nullopt;
      if (!address) {
        fail(at, "expected a PCI bus id such as \"00000000:01:00.0\", got " + value.dump());
      }
      gpu.pci = *address;
    } else if (key == "runtime_d3") {
      gpu.power.runtime_d3 = parse_runtime_d3(value, at);
    } else if (key == "power_control") {
      if (value != "auto" && value != "on") {
        fail(at, "expected \"auto\" or \"on\", got " + value.dump());
      }
      gpu.power.control_auto = value == "auto";
    } else if (key == "drives_display") {
      gpu.power.drives_display = parse_bool(value, at);
    } else {
      fail(at, "unknown key");
    }
  }
  if (j.contains("name") && j.contains("name_hex")) {
    fail(where, "give name or name_hex, not both");
  }
  if (j.contains("handle_error_until_s") && gpu.handle_error == NVML_SUCCESS) {
    fail(member(where, "handle_error_until_s"), "needs a handle_error");
  }
  if (gpu.back_at_s && (!gpu.lost_at_s || *gpu.back_at_s <= *gpu.lost_at_s)) {
    fail(member(where, "back_at_s"), "a GPU comes back only after lost_at_s");
  }
  // The real library never hands out more than the 96-byte buffer holds.
  if (gpu.name && gpu.name->size() > kMaxNameBytes) {
    gpu.name->resize(kMaxNameBytes);
  }
  return gpu;
}

// One hex number of 1 to 8 digits, at most `limit`, at the front of `text`, which it leaves
// past the number.
std::optional<unsigned> take_hex(std::string_view &text, unsigned limit) noexcept {
  unsigned long long value = 0;
  std::size_t digits = 0;
  for (; digits < text.size(); ++digits) {
    const int d = hex_digit(text[digits]);
    if (d < 0) {
      break;
    }
    value = value * 16 + static_cast<unsigned>(d);
    if (digits >= 8 || value > limit) {
      return std::nullopt;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  text.remove_prefix(digits);
  return static_cast<unsigned>(value);
}

bool take(std::string_view &text, char c) noexcept {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

BusIdText format_bus_id(const char *format, const PciAddress &a) noexcept {
  BusIdText out{};
  std::snprintf(out.text, sizeof out.text, format, a.domain, a.bus, a.device, a.function);
  return out;
}

unsigned long long wave_value(const Wave &wave, double t) noexcept {
  const double angle = 2.0 * std::numbers::pi * (t + wave.phase_s) / wave.period_s;
  const double low = static_cast<double>(wave.min);
  const double high = static_cast<double>(wave.max);
  const double value = low + (high - low) * (0.5 + 0.5 * std::sin(angle));
  // Near 2^64 the doubles round the ends (2^64 - 1 becomes 2^64, which does not convert back),
  // so the ends are settled from the exact values and only what lies between is converted.
  if (!(value > low)) {
    return wave.min;
  }
  if (value >= high) {
    return wave.max;
  }
  return std::min(wave.max, static_cast<unsigned long long>(std::floor(value + 0.5)));
}

} // namespace

std::optional<PciAddress> parse_pci_bus_id(std::string_view text) noexcept {
  // Up to three numbers split by ':' and an optional ".function" at the end.
  std::optional<unsigned> numbers[3];
  std::size_t count = 0;
  for (; count < 3; ++count) {
    numbers[count] = take_hex(text, 0xffffffffU);
    if (!numbers[count]) {
      return std::nullopt;
    }
    if (!take(text, ':')) {
      ++count;
      break;
    }
  }
  std::optional<unsigned> function;
  if (take(text, '.')) {
    function = take_hex(text, 7);
    if (!function) {
      return std::nullopt;
    }
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  PciAddress a;
  if (count == 3) { // domain:bus:device[.function]
    a = {*numbers[0], *numbers[1], *numbers[2], function.value_or(0)};
  } else if (count == 2 && function) { // bus:device.function
    a = {0, *numbers[0], *numbers[1], *function};
  } else {
    return std::nullopt;
  }
  if (a.bus > 0xff || a.device > 0x1f) {
    return std::nullopt;
  }
  return a;
}

BusIdText nvml_bus_id(const PciAddress &a) noexcept {
  return format_bus_id("%08X:%02X:%02X.%X", a);
}

BusIdText nvml_legacy_bus_id(const PciAddress &a) noexcept {
  return format_bus_id("%04X:%02X:%02X.%X", a);
}

BusIdText sysfs_bus_id(const PciAddress &a) noexcept {
  return format_bus_id("%04x:%02x:%02x.%x", a);
}

Reading Series::next(double t) noexcept {
  const std::size_t index = std::min(calls, steps.size() - 1);
  ++calls;
  if (wave) {
    return Reading{NVML_SUCCESS, wave_value(*wave, t)};
  }
  return steps[index];
}

Scenario parse_scenario(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text.begin(), json_text.end());
  } catch (const json::parse_error &e) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest reads well.
    const std::string_view what = e.what();
    const auto tag_end = what.find("] ");
    throw ScenarioError("invalid JSON: " + std::string(tag_end == std::string_view::npos
                                                           ? what
                                                           : what.substr(tag_end + 2)));
  }
  if (!doc.is_object()) {
    fail("top level", "expected an object, got " + std::string(doc.type_name()));
  }
  Scenario scenario;
  for (const auto &item : doc.items()) {
    const std::string &key = item.key();
    const json &value = item.value();
    if (key == "init_error") {
      scenario.init_error = parse_code(value, key, true);
    } else if (key == "count_error") {
      scenario.count_error = parse_code(value, key, true);
    } else if (key == "shutdown_error") {
      scenario.shutdown_error = parse_code(value, key, true);
    } else if (key == "call_cost_us") {
      scenario.call_cost_us = parse_call_costs(value, key);
    } else if (key == "power_model") {
      scenario.power_model = parse_power_model(value, key);
    } else if (key == "gpus") {
      if (!value.is_array()) {
        fail(key, "expected an array, got " + value.dump());
      }
      if (value.size() > kMaxGpus) {
        fail(key, "at most " + std::to_string(kMaxGpus) + " GPUs are supported, got " +
                      std::to_string(value.size()));
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        GpuScript gpu = parse_gpu(value[i], element(key, i));
        if (!value[i].contains("pci_bus_id")) {
          // Bus 1, 2, ... in domain 0, as on a machine with one GPU per root port; past bus
          // 0xff the count carries into the domain.
          gpu.pci.domain = static_cast<unsigned>((i + 1) >> 8);
          gpu.pci.bus = static_cast<unsigned>((i + 1) & 0xff);
        }
        for (std::size_t j = 0; j < i; ++j) {
          if (scenario.gpus[j].pci == gpu.pci) {
            fail(element(key, i), "has the PCI bus id of gpus[" + std::to_string(j) + "], " +
                                      nvml_bus_id(gpu.pci).c_str());
          }
        }
        scenario.gpus.push_back(std::move(gpu));
      }
    } else {
      fail(key, "unknown key");
    }
  }
  if (scenario.power_model) {
    // Under a power model the GPUs are busy exactly when a client uses them, so that idle
    // means 0 % and 0 %.
    const json &gpus = doc.contains("gpus") ? doc.at("gpus") : json::array();
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      for (const char *key : {"utilization_gpu", "utilization_memory"}) {
        if (gpus[i].contains(key)) {
          fail(member(element("gpus", i), key), "comes from power_model.clients in a scenario "
                                                "with a power model; remove it");
        }
      }
    }
    const auto &clients = scenario.power_model->clients;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].gpu >= scenario.gpus.size()) {
        fail(member(element("power_model.clients", i), "gpu"),
             "no such GPU: the scenario has " + std::to_string(scenario.gpus.size()));
      }
    }
  }
  return scenario;
}

const char *runtime_d3_text(RuntimeD3 mode) noexcept {
  switch (mode) {
  case RuntimeD3::Fine:
    return "Enabled (fine-grained)";
  case RuntimeD3::Coarse:
    return "Enabled (coarse-grained)";
  case RuntimeD3::Disabled:
    return "Disabled";
  case RuntimeD3::DisabledByDefault:
    return "Disabled by default";
  case RuntimeD3::NotSupported:
    break;
  }
  return "Not supported";
}

const Client *PowerModel::client_at(std::size_t gpu, double t) const noexcept {
  for (const Client &client : clients) {
    if (client.gpu == gpu && t >= client.from_s && t < client.to_s) {
      return &client;
    }
  }
  return nullptr;
}

bool PowerModel::client_during(std::size_t gpu, double from, double to) const noexcept {
  for (const Client &client : clients) {
    if (client.gpu == gpu && client.from_s <= to && client.to_s > from) {
      return true;
    }
  }
  return false;
}

CallCosts driver_call_costs() {
  CallCosts costs;
  costs.fill(20.0); // assumed for the calls nobody has measured
  // Measured medians (sources in README.md), and an assumed 5 us for the temperature.
  costs[index_of(Function::GetUtilizationRates)] = 2.5;
  costs[index_of(Function::GetMemoryInfo)] = 11.6;
  costs[index_of(Function::GetFanSpeed)] = 137.0;
  costs[index_of(Function::GetPowerUsage)] = 360.0;
  costs[index_of(Function::GetTemperature)] = 5.0;
  return costs;
}

Scenario builtin_scenario() {
  // Periods differ per metric so the bars never move in lockstep. The phases put the RTX 4090's
  // temperature near its peak a few seconds after start, inside the 85-90 % band below the
  // slowdown limit where the viewer's bar turns from orange to red, so a screenshot taken soon
  // after start shows the warning colour; it cools off again for most of each minute.
  static constexpr std::string_view kBuiltin = R"json({
  "gpus": [
    {
      "name": "NVIDIA GeForce RTX 4090",
      "enforced_power_limit_mw": 450000,
      "power_management_limit_mw": 450000,
      "slowdown_temp_c": 90,
      "utilization_gpu": {"wave": {"min": 30, "max": 99, "period_s": 11, "phase_s": 2}},
      "utilization_memory": {"wave": {"min": 18, "max": 64, "period_s": 17, "phase_s": 5}},
      "temperature_c": {"wave": {"min": 52, "max": 82, "period_s": 60, "phase_s": 7}},
      "power_usage_mw": {"wave": {"min": 95000, "max": 438000, "period_s": 13, "phase_s": 2}},
      "fan_speed_pct": {"wave": {"min": 34, "max": 76, "period_s": 41, "phase_s": 20}},
      "memory_used_bytes": {"wave": {"min": 5368709120, "max": 22548578304, "period_s": 29}},
      "memory_total_bytes": 25769803776
    },
    {
      "name": "NVIDIA RTX A6000",
      "enforced_power_limit_mw": 300000,
      "power_management_limit_mw": 300000,
      "slowdown_temp_c": 95,
      "utilization_gpu": {"wave": {"min": 8, "max": 86, "period_s": 19, "phase_s": 9}},
      "utilization_memory": {"wave": {"min": 4, "max": 47, "period_s": 23}},
      "temperature_c": {"wave": {"min": 44, "max": 71, "period_s": 75}},
      "power_usage_mw": {"wave": {"min": 62000, "max": 281000, "period_s": 21, "phase_s": 9}},
      "fan_speed_pct": {"wave": {"min": 30, "max": 58, "period_s": 47}},
      "memory_used_bytes": {"wave": {"min": 15032385536, "max": 46170898432, "period_s": 37,
                                     "phase_s": 10}},
      "memory_total_bytes": 51539607552
    }
  ]
})json";
  return parse_scenario(kBuiltin);
}

} // namespace nvml_sim
