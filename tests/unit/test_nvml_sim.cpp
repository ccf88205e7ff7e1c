// Tests of the NVML simulator through the path the viewer uses: dlopen of the built
// libnvidia-ml.so.1 by full path, then the symbols named in telemetry/nvml_api.hpp. Each test
// writes its own scenario file and points NVML_SIM_SCENARIO at it. Timings are checked as lower
// bounds only: a loaded machine makes calls slower, never faster.

#include "telemetry/nvml_api.hpp"
#include "tests/support/nvml_sim_library.hpp"
#include "tools/nvml-sim/scenario.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nvmlsim::library;
using nvmlsim::monotonic_seconds;
using nvmlsim::Nvml;
using nvmlsim::nvml;

std::string one_gpu(const std::string &fields) {
  return R"({"gpus": [{)" + fields + "}]}";
}

class NvmlSim : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(library(), nullptr) << dlerror();
    unsetenv("NVML_SIM_SCENARIO");
    unsetenv("NVML_SIM_TRACE");
    unsetenv("NVML_SIM_COUNTS");
    std::string pattern = (fs::path(testing::TempDir()) / "nvml_sim_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (library() != nullptr) {
      nvml().shutdown();
    }
    unsetenv("NVML_SIM_SCENARIO");
    unsetenv("NVML_SIM_TRACE");
    unsetenv("NVML_SIM_COUNTS");
    fs::remove_all(dir_);
  }

  std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string use_scenario(const std::string &json) {
    const std::string path = write_file("scenario.json", json);
    setenv("NVML_SIM_SCENARIO", path.c_str(), 1);
    return path;
  }

  void start(const std::string &json) {
    use_scenario(json);
    ASSERT_EQ(nvml().init(), NVML_SUCCESS) << json;
  }

  nvmlDevice_t handle(unsigned index) {
    nvmlDevice_t device = nullptr;
    EXPECT_EQ(nvml().device_get_handle_by_index(index, &device), NVML_SUCCESS) << index;
    return device;
  }

  fs::path dir_;
};

struct Answer {
  nvmlReturn_t status;
  unsigned value; // only when status is NVML_SUCCESS
};

constexpr unsigned kUntouched = 0xDEADBEEF;

TEST_F(NvmlSim, ExportsEverySymbolTheLoaderLooksUp) {
  const char *const names[] = {
#define OSTREL_TEST_NAMES(member, preferred, fallback, type) preferred, fallback,
      OSTREL_NVML_FUNCTIONS(OSTREL_TEST_NAMES)
#undef OSTREL_TEST_NAMES
  };
  for (const char *name : names) {
    EXPECT_NE(dlsym(library(), name), nullptr) << name;
  }
}

TEST_F(NvmlSim, SeriesKindsAnswerCallByCall) {
  const struct {
    const char *fields;
    std::vector<Answer> answers;
  } cases[] = {
      {R"("temperature_c": 71)", {{0, 71}, {0, 71}}},
      {R"("temperature_c": 4294967295)", {{0, 4294967295U}}},
      {R"("temperature_c": null)", {{3, 0}, {3, 0}}},
      {R"("name": "missing series")", {{3, 0}, {3, 0}}},
      {R"("temperature_c": {"error": 15})", {{15, 0}, {15, 0}}},
      {R"("temperature_c": [40, null, {"error": 10}, 42])",
       {{0, 40}, {3, 0}, {10, 0}, {0, 42}, {0, 42}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fields);
    start(one_gpu(c.fields));
    const nvmlDevice_t device = handle(0);
    for (std::size_t call = 0; call < c.answers.size(); ++call) {
      unsigned value = kUntouched;
      EXPECT_EQ(nvml().device_get_temperature(device, NVML_TEMPERATURE_GPU, &value),
                c.answers[call].status)
          << "call " << call;
      EXPECT_EQ(value, c.answers[call].status == NVML_SUCCESS ? c.answers[call].value : kUntouched)
          << "call " << call;
    }
    nvml().shutdown();
  }
}

TEST_F(NvmlSim, EachSeriesFeedsItsOwnQuery) {
  start(one_gpu(R"("enforced_power_limit_mw": 101, "power_management_limit_mw": 102,
                   "slowdown_temp_c": 103, "temperature_c": 104, "power_usage_mw": 105,
                   "fan_speed_pct": 106, "utilization_gpu": 107, "utilization_memory": 108,
                   "memory_used_bytes": 5000000000,
                   "memory_total_bytes": 18446744073709551615)"));
  const nvmlDevice_t d = handle(0);
  const Nvml &n = nvml();
  const struct {
    const char *query;
    nvmlReturn_t status;
    unsigned value;
    nvmlReturn_t (*call)(const Nvml &, nvmlDevice_t, unsigned *);
  } cases[] = {
      {"enforced limit", 0, 101,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) {
         return n.device_get_enforced_power_limit(d, v);
       }},
      {"management limit", 0, 102,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) {
         return n.device_get_power_management_limit(d, v);
       }},
      {"slowdown threshold", 0, 103,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) {
         return n.device_get_temperature_threshold(d, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN, v);
       }},
      {"shutdown threshold (type 0)", NVML_ERROR_NOT_SUPPORTED, 0,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) {
         return n.device_get_temperature_threshold(d, 0, v);
       }},
      {"temperature", 0, 104,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) {
         return n.device_get_temperature(d, NVML_TEMPERATURE_GPU, v);
       }},
      {"unknown sensor", NVML_ERROR_INVALID_ARGUMENT, 0,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) {
         return n.device_get_temperature(d, 1, v);
       }},
      {"power usage", 0, 105,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) { return n.device_get_power_usage(d, v); }},
      {"fan speed", 0, 106,
       [](const Nvml &n, nvmlDevice_t d, unsigned *v) { return n.device_get_fan_speed(d, v); }},
  };
  for (const auto &c : cases) {
    unsigned value = kUntouched;
    EXPECT_EQ(c.call(n, d, &value), c.status) << c.query;
    EXPECT_EQ(value, c.status == NVML_SUCCESS ? c.value : kUntouched) << c.query;
  }

  nvmlUtilization_t utilization{};
  ASSERT_EQ(n.device_get_utilization_rates(d, &utilization), NVML_SUCCESS);
  EXPECT_EQ(utilization.gpu, 107U);
  EXPECT_EQ(utilization.memory, 108U);

  nvmlMemory_t memory{};
  ASSERT_EQ(n.device_get_memory_info(d, &memory), NVML_SUCCESS);
  EXPECT_EQ(memory.total, std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(memory.used, 5000000000ULL);
  EXPECT_EQ(memory.free, memory.total - 5000000000ULL);
}

// Both halves advance on every call, even one that fails, so the arrays stay aligned.
TEST_F(NvmlSim, UtilizationFailsWhenEitherHalfFails) {
  start(one_gpu(R"("utilization_gpu": [1, null, 3, 9],
                   "utilization_memory": [4, 5, {"error": 15}, 6])"));
  const struct {
    nvmlReturn_t status;
    unsigned gpu, memory;
  } calls[] = {{0, 1, 4}, {3, 0, 0}, {15, 0, 0}, {0, 9, 6}};
  const nvmlDevice_t d = handle(0);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    nvmlUtilization_t u{kUntouched, kUntouched};
    EXPECT_EQ(nvml().device_get_utilization_rates(d, &u), calls[i].status) << "call " << i;
    if (calls[i].status == NVML_SUCCESS) {
      EXPECT_EQ(u.gpu, calls[i].gpu) << "call " << i;
      EXPECT_EQ(u.memory, calls[i].memory) << "call " << i;
    }
  }
}

TEST_F(NvmlSim, MemoryInfoFailsWhenEitherHalfFailsAndFreeNeverWraps) {
  start(one_gpu(R"("memory_used_bytes": [10, null, 7, 50],
                   "memory_total_bytes": [20, 30, {"error": 15}, 20])"));
  const struct {
    nvmlReturn_t status;
    unsigned long long total, free, used;
  } calls[] = {{0, 20, 10, 10}, {3, 0, 0, 0}, {15, 0, 0, 0}, {0, 20, 0, 50}};
  const nvmlDevice_t d = handle(0);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    nvmlMemory_t m{};
    EXPECT_EQ(nvml().device_get_memory_info(d, &m), calls[i].status) << "call " << i;
    if (calls[i].status == NVML_SUCCESS) {
      EXPECT_EQ(m.total, calls[i].total) << "call " << i;
      EXPECT_EQ(m.free, calls[i].free) << "call " << i;
      EXPECT_EQ(m.used, calls[i].used) << "call " << i;
    }
  }
}

TEST_F(NvmlSim, WaveFollowsItsPhaseAndStaysInRange) {
  // With a period of a million seconds the wave stands still during the test, so the phase
  // alone decides where it is: the middle, the crest or the trough.
  const struct {
    const char *phase_s;
    unsigned expected;
  } cases[] = {{"0", 40}, {"250000", 50}, {"750000", 30}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.phase_s);
    start(one_gpu(std::string(R"("fan_speed_pct": {"wave": {"min": 30, "max": 50, )") +
                  R"("period_s": 1000000, "phase_s": )" + c.phase_s + "}}"));
    unsigned value = 0;
    ASSERT_EQ(nvml().device_get_fan_speed(handle(0), &value), NVML_SUCCESS);
    EXPECT_EQ(value, c.expected);
    nvml().shutdown();
  }

  // Fast waves sweep their whole range while we sample them: the fan's, and one in the top
  // 1000 bytes of the 64-bit range, where a double holds neither end exactly; no value may
  // leave its range or wrap.
  constexpr unsigned long long kTop = std::numeric_limits<unsigned long long>::max();
  start(one_gpu(R"("fan_speed_pct": {"wave": {"min": 10, "max": 20, "period_s": 0.0001}},
                   "memory_used_bytes": {"wave": {"min": 18446744073709550615,
                                                  "max": 18446744073709551615,
                                                  "period_s": 0.0001}},
                   "memory_total_bytes": 18446744073709551615)"));
  const nvmlDevice_t d = handle(0);
  for (int i = 0; i < 1000; ++i) {
    unsigned value = 0;
    ASSERT_EQ(nvml().device_get_fan_speed(d, &value), NVML_SUCCESS);
    ASSERT_GE(value, 10U);
    ASSERT_LE(value, 20U);
    nvmlMemory_t m{};
    ASSERT_EQ(nvml().device_get_memory_info(d, &m), NVML_SUCCESS);
    ASSERT_GE(m.used, kTop - 1000) << "sample " << i;
    ASSERT_EQ(m.free, kTop - m.used) << "sample " << i;
  }
}

TEST_F(NvmlSim, NamesComeBackAsRawBytes) {
  const std::string long_name(120, 'x');
  const struct {
    std::string fields;
    unsigned length;
    nvmlReturn_t status;
    std::string name;
  } cases[] = {
      {R"("name": "NVIDIA RTX A6000")", 96, 0, "NVIDIA RTX A6000"},
      {R"("name": "NVIDIA RTX A6000")", 17, 0, "NVIDIA RTX A6000"},
      {R"("name": "NVIDIA RTX A6000")", 16, NVML_ERROR_INSUFFICIENT_SIZE, ""},
      {R"("name": "Caf\u00e9 GPU")", 96, 0, "Caf\xc3\xa9 GPU"},
      {R"("name_hex": "4e56ff41c3")", 96, 0, "NV\xff\x41\xc3"},
      {R"("name_hex": "")", 1, 0, ""},
      {R"("name_hex": "")", 0, NVML_ERROR_INSUFFICIENT_SIZE, ""},
      {R"("name": ")" + long_name + "\"", 96, 0, long_name.substr(0, 95)},
      {R"("name": "x", "name_error": 15)", 96, NVML_ERROR_GPU_IS_LOST, ""},
      {R"("temperature_c": 1)", 96, NVML_ERROR_NOT_SUPPORTED, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fields + ", length " + std::to_string(c.length));
    start(one_gpu(c.fields));
    char buffer[128];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(nvml().device_get_name(handle(0), buffer, c.length), c.status);
    if (c.status == NVML_SUCCESS) {
      EXPECT_EQ(std::string(buffer), c.name);
    } else {
      EXPECT_EQ(buffer[0], '#') << "the buffer is left alone on failure";
    }
    nvml().shutdown();
  }
}

// Under a power model a GPU is busy exactly while another program uses it; without the driver
// model's root the clients' windows count from nvmlInit.
TEST_F(NvmlSim, PowerModelTakesUtilizationFromTheClients) {
  start(R"({"power_model": {"clients": [
              {"gpu": 0, "from_s": 0, "to_s": 1000000, "utilization": 60, "memory_util": 25},
              {"gpu": 0, "from_s": 0, "utilization": 90, "memory_util": 90},
              {"gpu": 1, "from_s": 1000000, "utilization": 70, "memory_util": 30}]},
            "gpus": [{}, {}, {}]})");
  const struct { unsigned gpu, utilization, memory; } cases[] = {{0, 60, 25}, {1, 0, 0}, {2, 0, 0}};
  for (const auto &c : cases) {
    nvmlUtilization_t u{kUntouched, kUntouched};
    ASSERT_EQ(nvml().device_get_utilization_rates(handle(c.gpu), &u), NVML_SUCCESS) << c.gpu;
    EXPECT_EQ(u.gpu, c.utilization) << "GPU " << c.gpu << ": the first client listed wins";
    EXPECT_EQ(u.memory, c.memory) << "GPU " << c.gpu;
  }
}

// The bus id is the scenario's, or bus index + 1; NVML writes hex in upper case, with an 8-digit
// domain in busId and a 4-digit one in busIdLegacy. Both exported versions fill the same record.
TEST_F(NvmlSim, PciInfoGivesEachGpuItsBusId) {
  start(R"({"gpus": [{}, {"pci_bus_id": "0000002a:3b:1f.0"}, {}]})");
  const struct {
    unsigned index;
    const char *bus_id;
    const char *legacy;
    unsigned domain, bus, device;
  } cases[] = {
      {0, "00000000:01:00.0", "0000:01:00.0", 0, 1, 0},
      {1, "0000002A:3B:1F.0", "002A:3B:1F.0", 0x2a, 0x3b, 0x1f},
      {2, "00000000:03:00.0", "0000:03:00.0", 0, 3, 0},
  };
  for (const char *symbol : {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2"}) {
    const auto get =
        reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, nvmlPciInfo_t *)>(dlsym(library(), symbol));
    ASSERT_NE(get, nullptr) << symbol;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(symbol) + " GPU " + std::to_string(c.index));
      nvmlPciInfo_t pci;
      std::memset(&pci, '#', sizeof pci);
      ASSERT_EQ(get(handle(c.index), &pci), NVML_SUCCESS);
      EXPECT_STREQ(pci.busId, c.bus_id);
      EXPECT_STREQ(pci.busIdLegacy, c.legacy);
      EXPECT_EQ(pci.domain, c.domain);
      EXPECT_EQ(pci.bus, c.bus);
      EXPECT_EQ(pci.device, c.device);
      EXPECT_EQ(pci.pciDeviceId & 0xffffU, 0x10deU) << "NVIDIA's vendor id";
    }
  }
  nvmlPciInfo_t pci{};
  const nvmlDevice_t gpu0 = handle(0);
  EXPECT_EQ(nvml().device_get_pci_info(gpu0, nullptr), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvml().device_get_pci_info(nullptr, &pci), NVML_ERROR_INVALID_ARGUMENT);
  nvml().shutdown();
  EXPECT_EQ(nvml().device_get_pci_info(gpu0, &pci), NVML_ERROR_UNINITIALIZED);
}

// Both exported versions take NVML's form, sysfs's and "bus:device.function", hex in either
// case, and find the GPU at that place whatever its index.
TEST_F(NvmlSim, HandleByPciBusIdFindsTheGpuAtThatPlace) {
  const Nvml &n = nvml();
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(n.device_get_handle_by_pci_bus_id("00000000:01:00.0", &device),
            NVML_ERROR_UNINITIALIZED);
  start(R"({"gpus": [{"pci_bus_id": "00000000:3B:00.0"}, {"pci_bus_id": "0000:01:00.0"},
                     {"handle_error": 4}, {"lost_at_s": 0}]})");
  const struct {
    const char *bus_id;
    nvmlReturn_t status;
    unsigned index; // when found
  } cases[] = {
      {"00000000:3B:00.0", NVML_SUCCESS, 0},
      {"00000000:3b:00.0", NVML_SUCCESS, 0},
      {"0000:3b:00.0", NVML_SUCCESS, 0},
      {"3B:00.0", NVML_SUCCESS, 0},
      {"0:3b:0", NVML_SUCCESS, 0},
      {"00000000:01:00.0", NVML_SUCCESS, 1},
      {"00000000:03:00.0", NVML_ERROR_NO_PERMISSION, 2}, // the GPU's handle_error
      {"00000000:04:00.0", NVML_ERROR_GPU_IS_LOST, 3},
      {"00000000:3B:00.1", NVML_ERROR_NOT_FOUND, 0},
      {"00000001:3B:00.0", NVML_ERROR_NOT_FOUND, 0},
      {"00000000:05:00.0", NVML_ERROR_NOT_FOUND, 0},
      {"", NVML_ERROR_INVALID_ARGUMENT, 0},
      {"3B:00", NVML_ERROR_INVALID_ARGUMENT, 0},
      {"00000000:3B:00.0 ", NVML_ERROR_INVALID_ARGUMENT, 0},
      {"00000000:100:00.0", NVML_ERROR_INVALID_ARGUMENT, 0},
      {"000000000:3B:00.0", NVML_ERROR_INVALID_ARGUMENT, 0},
      {"GPU-3b", NVML_ERROR_INVALID_ARGUMENT, 0},
  };
  for (const char *symbol : {"nvmlDeviceGetHandleByPciBusId_v2", "nvmlDeviceGetHandleByPciBusId"}) {
    const auto get =
        reinterpret_cast<nvmlReturn_t (*)(const char *, nvmlDevice_t *)>(dlsym(library(), symbol));
    ASSERT_NE(get, nullptr) << symbol;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(symbol) + " \"" + c.bus_id + "\"");
      device = nullptr;
      EXPECT_EQ(get(c.bus_id, &device), c.status);
      EXPECT_EQ(device, c.status == NVML_SUCCESS ? handle(c.index) : nullptr);
    }
    EXPECT_EQ(get(nullptr, &device), NVML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(get("00000000:3B:00.0", nullptr), NVML_ERROR_INVALID_ARGUMENT);
  }
}

TEST_F(NvmlSim, ReturnCodesFollowTheSessionAndTheArguments) {
  const Nvml &n = nvml();
  unsigned value = 0;
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(n.device_get_count(&value), NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(n.device_get_handle_by_index(0, &device), NVML_ERROR_UNINITIALIZED);

  start(R"({"count_error": 9, "shutdown_error": 18,
            "gpus": [{"handle_error": 15}, {"power_usage_mw": 1}]})");
  EXPECT_EQ(n.device_get_count(&value), NVML_ERROR_DRIVER_NOT_LOADED);
  EXPECT_EQ(n.device_get_count(nullptr), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(n.device_get_handle_by_index(0, &device), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(n.device_get_handle_by_index(2, &device), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(n.device_get_handle_by_index(1, nullptr), NVML_ERROR_INVALID_ARGUMENT);
  const nvmlDevice_t gpu1 = handle(1);
  EXPECT_EQ(n.device_get_power_usage(gpu1, nullptr), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(n.device_get_power_usage(nullptr, &value), NVML_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(n.device_get_power_usage(gpu1, &value), NVML_SUCCESS);

  EXPECT_EQ(n.shutdown(), NVML_ERROR_LIB_RM_VERSION_MISMATCH);
  EXPECT_EQ(n.device_get_power_usage(gpu1, &value), NVML_ERROR_UNINITIALIZED)
      << "a scripted shutdown failure still ends the session";
  EXPECT_EQ(n.shutdown(), NVML_SUCCESS) << "a shutdown without a session is not an error";

  use_scenario(R"({"init_error": 18, "gpus": [{}]})");
  EXPECT_EQ(n.init(), NVML_ERROR_LIB_RM_VERSION_MISMATCH);
  EXPECT_EQ(n.device_get_count(&value), NVML_ERROR_UNINITIALIZED);
}

TEST_F(NvmlSim, EachInitRereadsTheScenarioAndRestartsEverySeries) {
  start(one_gpu(R"("power_usage_mw": [1, 2])"));
  unsigned value = 0;
  nvml().device_get_power_usage(handle(0), &value);
  nvml().device_get_power_usage(handle(0), &value);
  ASSERT_EQ(value, 2U);
  nvml().shutdown();

  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  ASSERT_EQ(nvml().device_get_power_usage(handle(0), &value), NVML_SUCCESS);
  EXPECT_EQ(value, 1U) << "a new session starts the array again";
  nvml().shutdown();

  const std::string other = write_file("other.json", one_gpu(R"("power_usage_mw": 7)"));
  setenv("NVML_SIM_SCENARIO", other.c_str(), 1);
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  ASSERT_EQ(nvml().device_get_power_usage(handle(0), &value), NVML_SUCCESS);
  EXPECT_EQ(value, 7U);
}

TEST_F(NvmlSim, SixtyFourGpusEachAnswerForThemselves) {
  std::string json = R"({"gpus": [)";
  for (int i = 0; i < 64; ++i) {
    json += (i ? ", " : "") + std::string(R"({"temperature_c": )") + std::to_string(i) + "}";
  }
  start(json + "]}");
  unsigned count = 0;
  ASSERT_EQ(nvml().device_get_count(&count), NVML_SUCCESS);
  ASSERT_EQ(count, 64U);
  std::set<nvmlDevice_t> handles;
  for (unsigned i = 0; i < count; ++i) {
    const nvmlDevice_t device = handle(i);
    handles.insert(device);
    unsigned temp = 0;
    ASSERT_EQ(nvml().device_get_temperature(device, NVML_TEMPERATURE_GPU, &temp), NVML_SUCCESS);
    EXPECT_EQ(temp, i);
  }
  EXPECT_EQ(handles.size(), 64U);
}

TEST_F(NvmlSim, MalformedScenarioFailsInitWithOneLineNamingFileAndPlace) {
  const struct {
    const char *json; // nullptr: the file does not exist
    std::string message;
  } cases[] = {
      {nullptr, "cannot open: No such file or directory"},
      {R"({"gpus": [)", "invalid JSON: parse error at line 1"},
      {"[]", "top level: expected an object, got array"},
      {R"({"gpus": [{}, {"temperature_c": "hot"}]})",
       "gpus[1].temperature_c: expected a number, null, an array or a wave"},
      {R"({"gpus": [{"temperature_c": -1}]})",
       "gpus[0].temperature_c: expected an integer in 0..4294967295, got -1"},
      {R"({"gpus": [{"fan_speed_pct": 4294967296}]})",
       "gpus[0].fan_speed_pct: expected an integer in 0..4294967295, got 4294967296"},
      {R"({"gpus": [{"fan_speed_pct": 45.5}]})",
       "gpus[0].fan_speed_pct: expected an integer in 0..4294967295, got 45.5"},
      {R"({"gpus": [{"power_usage_mw": [1, "x"]}]})",
       R"(gpus[0].power_usage_mw[1]: expected a number, null or {"error": N})"},
      {R"({"gpus": [{"power_usage_mw": [{"error": 0}]}]})",
       "gpus[0].power_usage_mw[0].error: expected an NVML return code"},
      {R"({"gpus": [{"utilization_gpu": {"wave": {"min": 50, "max": 10, "period_s": 1}}}]})",
       "gpus[0].utilization_gpu.wave.max: is below min"},
      {R"({"gpus": [{"utilization_gpu": {"wave": {"min": 0, "max": 10, "period_s": 0}}}]})",
       "gpus[0].utilization_gpu.wave.period_s: expected a number above 0, got 0"},
      {R"({"gpus": [{"name_hex": "4e5"}]})", "gpus[0].name_hex: odd number of hex digits"},
      {R"({"gpus": [{"name_hex": "4g"}]})", "gpus[0].name_hex: not a hex digit at offset 1"},
      {R"({"gpus": [{"temprature_c": 1}]})", "gpus[0].temprature_c: unknown key"},
      {R"({"init_error": "18"})", "init_error: expected an NVML return code"},
      {R"({"call_cost_us": "fast"})",
       R"(call_cost_us: expected "driver" or an object from function name to microseconds)"},
      {R"({"call_cost_us": {"nvmlDeviceGetFan": 1}})",
       "call_cost_us.nvmlDeviceGetFan: unknown function"},
      {R"({"call_cost_us": {"nvmlShutdown": 1000001}})",
       "call_cost_us.nvmlShutdown: expected a number in 0..1000000, got 1000001"},
      {R"({"gpus": [{"stalls": {}}]})", "gpus[0].stalls: expected an array, got {}"},
      {R"({"gpus": [{"stalls": [5]}]})",
       "gpus[0].stalls[0]: expected an object with function, at_s and seconds, got 5"},
      {R"({"gpus": [{}, {"stalls": [{"function": "nvmlDeviceGetPowerUsage", "at_s": 1}]}]})",
       "gpus[1].stalls[0].seconds: missing"},
      {R"({"gpus": [{"stalls": [{"function": "nvmlDeviceGetPower", "at_s": 1, "seconds": 1}]}]})",
       R"(gpus[0].stalls[0].function: expected the name of an NVML function, got "nvmlDeviceGetPower")"},
      {R"({"gpus": [{"stalls": [{"function": "nvmlShutdown", "at_s": 1, "seconds": 1}]}]})",
       R"(gpus[0].stalls[0].function: "nvmlShutdown" does not act on one GPU)"},
      {R"({"gpus": [{"stalls": [{"function": "nvmlDeviceGetName", "at_s": -1, "seconds": 1}]}]})",
       "gpus[0].stalls[0].at_s: expected a number of at least 0, got -1"},
      {R"({"gpus": [{"stalls": [{"function": "nvmlDeviceGetName", "at_s": 1, "seconds": 3601}]}]})",
       "gpus[0].stalls[0].seconds: expected a number in 0..3600, got 3601"},
      {R"({"gpus": [{"stalls": [{"function": "nvmlDeviceGetName", "at_s": 1, "seconds": 1,
                                 "error": 0}]}]})",
       "gpus[0].stalls[0].error: expected an NVML return code"},
      {R"({"gpus": [{"stalls": [{"function": "nvmlDeviceGetName", "at_s": 1, "sec": 1}]}]})",
       "gpus[0].stalls[0].sec: unknown key"},
      {R"({"gpus": [{"lost_at_s": "soon"}]})",
       R"(gpus[0].lost_at_s: expected a number of at least 0, got "soon")"},
      {R"({"gpus": [{"absent": 5}]})",
       "gpus[0].absent: expected an object with from_s and an optional to_s, got 5"},
      {R"({"gpus": [{"absent": {"to_s": 5}}]})", "gpus[0].absent.from_s: missing"},
      {R"({"gpus": [{"absent": {"from_s": 5, "to_s": 5}}]})",
       "gpus[0].absent.to_s: is not after from_s"},
      {R"({"gpus": [{"back_at_s": 5}]})",
       "gpus[0].back_at_s: a GPU comes back only after lost_at_s"},
      {R"({"gpus": [{"handle_error_until_s": 5}]})",
       "gpus[0].handle_error_until_s: needs a handle_error"},
      {R"({"gpus": [{"handle_error": 4, "handle_error_until_s": -1}]})",
       "gpus[0].handle_error_until_s: expected a number of at least 0, got -1"},
      {R"({"gpus": [{"failing": 999}]})",
       "gpus[0].failing: expected an object with from_s, error and an optional to_s, got 999"},
      {R"({"gpus": [{"failing": {"from_s": 1}}]})", "gpus[0].failing.error: missing"},
      {R"({"gpus": [{"failing": {"error": 999}}]})", "gpus[0].failing.from_s: missing"},
      {R"({"gpus": [{"failing": {"from_s": 1, "error": 0}}]})",
       "gpus[0].failing.error: expected an NVML return code"},
      {R"({"gpus": [{"failing": {"from_s": 2, "to_s": 1, "error": 999}}]})",
       "gpus[0].failing.to_s: is not after from_s"},
      {R"({"gpus": [{"failing": {"from_s": 1, "error": 999, "code": 1}}]})",
       "gpus[0].failing.code: unknown key"},
      {R"({"gpus": [{"lost_at_s": 5, "back_at_s": 5}]})",
       "gpus[0].back_at_s: a GPU comes back only after lost_at_s"},
      {R"({"power_model": {"idle_check_s": 0}})",
       "power_model.idle_check_s: expected a number above 0, got 0"},
      {R"({"power_model": {"resume_delay_ms": 60001}})",
       "power_model.resume_delay_ms: expected a number in 0..60000, got 60001"},
      {R"({"power_model": {"session_holds_gpu": 1}})",
       "power_model.session_holds_gpu: expected true or false, got 1"},
      {R"({"power_model": {"idle_checks": 2}})", "power_model.idle_checks: unknown key"},
      {R"({"power_model": {"clients": [{"gpu": 1, "from_s": 0, "utilization": 1,
                                        "memory_util": 1}]}, "gpus": [{}]})",
       "power_model.clients[0].gpu: no such GPU: the scenario has 1"},
      {R"({"power_model": {"clients": [{"gpu": 0, "from_s": 5, "to_s": 5, "utilization": 1,
                                        "memory_util": 1}]}, "gpus": [{}]})",
       "power_model.clients[0].to_s: is not after from_s"},
      {R"({"power_model": {"clients": [{"gpu": 0, "from_s": 0, "utilization": 101,
                                        "memory_util": 1}]}, "gpus": [{}]})",
       "power_model.clients[0].utilization: expected an integer in 0..100, got 101"},
      {R"({"power_model": {"clients": [{"gpu": 0, "from_s": 0, "utilization": 1}]}})",
       "power_model.clients[0].memory_util: missing"},
      {R"({"power_model": {}, "gpus": [{}, {"utilization_gpu": 5}]})",
       "gpus[1].utilization_gpu: comes from power_model.clients in a scenario with a power "
       "model; remove it"},
      {R"({"gpus": [{"runtime_d3": "enabled"}]})",
       R"j(gpus[0].runtime_d3: expected true, false, "Enabled (fine-grained)", "Enabled (coarse-grained)", "Disabled", "Disabled by default", "Not supported", got "enabled")j"},
      {R"({"gpus": [{"power_control": "off"}]})",
       R"(gpus[0].power_control: expected "auto" or "on", got "off")"},
      {R"({"gpus": [{"drives_display": "yes"}]})",
       R"(gpus[0].drives_display: expected true or false, got "yes")"},
      {R"({"gpus": [{"pci_bus_id": "01:00"}]})",
       R"(gpus[0].pci_bus_id: expected a PCI bus id such as "00000000:01:00.0", got "01:00")"},
      {R"({"gpus": [{"pci_bus_id": "00000000:02:00.0"}, {}]})",
       "gpus[1]: has the PCI bus id of gpus[0], 00000000:02:00.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = c.json ? use_scenario(c.json) : (dir_ / "absent.json").string();
    setenv("NVML_SIM_SCENARIO", path.c_str(), 1);
    testing::internal::CaptureStderr();
    const nvmlReturn_t status = nvml().init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, NVML_ERROR_UNKNOWN);
    const std::string prefix = "nvml-sim: " + path + ": " + c.message;
    EXPECT_EQ(err.substr(0, prefix.size()), prefix);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
    unsigned count = 0;
    EXPECT_EQ(nvml().device_get_count(&count), NVML_ERROR_UNINITIALIZED);
  }
}

TEST_F(NvmlSim, ErrorStringsMatchTheRealLibrary) {
  const struct {
    nvmlReturn_t code;
    const char *text;
  } cases[] = {
      {0, "Success"},
      {1, "Uninitialized"},
      {2, "Invalid Argument"},
      {3, "Not Supported"},
      {7, "Insufficient Size"},
      {10, "Timeout"},
      {15, "GPU is lost"},
      {17, "GPU access blocked by the operating system"},
      {18, "Driver/library version mismatch"},
      {999, "Unknown Error"},
      {12345, "Unknown Error"},
      {-1, "Unknown Error"},
  };
  for (const auto &c : cases) {
    const char *text = nvml().error_string(c.code);
    ASSERT_NE(text, nullptr) << c.code;
    EXPECT_STREQ(text, c.text) << c.code;
  }
}

TEST_F(NvmlSim, CallCostsBusyWaitAtLeastTheirMicroseconds) {
  // The cost of nvmlInit comes from the scenario that very call loads. A failed call costs too.
  use_scenario(R"({"call_cost_us": {"nvmlInit_v2": 3000, "nvmlDeviceGetPowerUsage": 2000},
                   "gpus": [{"power_usage_mw": 1}]})");
  double start = monotonic_seconds();
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  EXPECT_GE(monotonic_seconds() - start, 3e-3) << "nvmlInit_v2";
  const nvmlDevice_t d = handle(0);
  unsigned value = 0;
  for (unsigned *out : {&value, static_cast<unsigned *>(nullptr)}) {
    start = monotonic_seconds();
    nvml().device_get_power_usage(d, out);
    EXPECT_GE(monotonic_seconds() - start, 2e-3) << (out ? "answered" : "refused") << " call";
  }
}

TEST(NvmlSimScenario, CallCostsMapEachFunctionByName) {
  // The preset: three measured medians, an assumed 5 us for the temperature, 20 us elsewhere.
  const std::map<std::string, double> driver = {
      {"nvmlDeviceGetUtilizationRates", 2.5}, {"nvmlDeviceGetMemoryInfo", 11.6},
      {"nvmlDeviceGetFanSpeed", 137},         {"nvmlDeviceGetPowerUsage", 360},
      {"nvmlDeviceGetTemperature", 5},
  };
  const struct {
    const char *call_cost_us;
    std::map<std::string, double> listed;
    double otherwise;
  } cases[] = {
      {R"("driver")", driver, 20},
      {R"({"nvmlDeviceGetFanSpeed": 7.5, "nvmlInit": 1})",
       {{"nvmlDeviceGetFanSpeed", 7.5}, {"nvmlInit", 1}},
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call_cost_us);
    const auto costs =
        nvml_sim::parse_scenario(std::string(R"({"call_cost_us": )") + c.call_cost_us + "}")
            .call_cost_us;
    for (std::size_t i = 0; i < nvml_sim::kFunctionCount; ++i) {
      const auto listed = c.listed.find(nvml_sim::kFunctionNames[i]);
      EXPECT_DOUBLE_EQ(costs[i], listed == c.listed.end() ? c.otherwise : listed->second)
          << nvml_sim::kFunctionNames[i];
    }
  }
}

// Stalls that fail are told apart by their codes, so which call each one hit needs no clock.
TEST_F(NvmlSim, AStallHitsTheFirstDueCallOfItsFunctionOnItsGpuOnce) {
  start(R"({"gpus": [{"power_usage_mw": 1, "fan_speed_pct": 2},
                     {"power_usage_mw": 3, "fan_speed_pct": 4, "stalls": [
    {"function": "nvmlDeviceGetPowerUsage", "at_s": 0, "seconds": 0, "error": 15},
    {"function": "nvmlDeviceGetFanSpeed", "at_s": 1000000, "seconds": 0, "error": 999}]}]})");
  const nvmlDevice_t gpu0 = handle(0);
  const nvmlDevice_t gpu1 = handle(1);
  const auto power = [](nvmlDevice_t d) {
    unsigned value = 0;
    return nvml().device_get_power_usage(d, &value);
  };
  unsigned value = 0;
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, nullptr), NVML_ERROR_INVALID_ARGUMENT)
      << "a refused call does not set a stall off";
  EXPECT_EQ(power(gpu0), NVML_SUCCESS) << "another GPU";
  EXPECT_EQ(nvml().device_get_fan_speed(gpu1, &value), NVML_SUCCESS)
      << "another function, whose stall is not due";
  EXPECT_EQ(power(gpu1), NVML_ERROR_GPU_IS_LOST);
  ASSERT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS) << "each stall fires once";
  EXPECT_EQ(value, 3U) << "a failing stall takes no reading from the series";
  nvml().shutdown();

  start(one_gpu(R"("power_usage_mw": 1, "stalls": [
    {"function": "nvmlDeviceGetPowerUsage", "at_s": 0.05, "seconds": 0, "error": 10}])"));
  // at_s counts from the session's start inside nvmlInit_v2, which may come well after the call
  // was made (the first call in a process loads the library), but never after it returned.
  usleep(51000);
  EXPECT_EQ(power(handle(0)), NVML_ERROR_TIMEOUT) << "the first call at or after at_s";
  EXPECT_EQ(power(handle(0)), NVML_SUCCESS);
}

volatile sig_atomic_t g_alarm_seen = 0;

TEST_F(NvmlSim, AStallSleepsItsSecondsThroughASignalThenAnswers) {
  start(one_gpu(R"("power_usage_mw": 7,
    "stalls": [{"function": "nvmlDeviceGetPowerUsage", "at_s": 0, "seconds": 0.3}])"));
  const nvmlDevice_t d = handle(0);
  // Installed as the viewer installs its handlers, without SA_RESTART, so the sleep sees EINTR.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { g_alarm_seen = 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const double start = monotonic_seconds();
  unsigned value = 0;
  EXPECT_EQ(nvml().device_get_power_usage(d, &value), NVML_SUCCESS);
  EXPECT_GE(monotonic_seconds() - start, 0.3);
  EXPECT_EQ(value, 7U);
  EXPECT_EQ(g_alarm_seen, 1) << "the signal was delivered";
  sigaction(SIGALRM, &previous, nullptr);
}

TEST_F(NvmlSim, ALostGpuFailsEveryQueryFromItsTimeOn) {
  const std::string gpus = R"({"power_usage_mw": 1}, {"power_usage_mw": 2)";
  start("{\"gpus\": [" + gpus + ", \"lost_at_s\": 1000000}]}");
  const nvmlDevice_t gpu1 = handle(1); // handles name the same GPU in every session
  unsigned value = 0;
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS) << "not lost yet";
  nvml().shutdown();

  start("{\"gpus\": [" + gpus + ", \"lost_at_s\": 0}]}");
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nvml().device_get_memory_info(gpu1, nullptr), NVML_ERROR_INVALID_ARGUMENT)
      << "argument checks come first";
  EXPECT_EQ(nvml().device_get_power_usage(handle(0), &value), NVML_SUCCESS) << "another GPU";
}

// A GPU gone from NVML's view for a while, as one that did not come back from a power-off: not
// found by its bus id or index, its handles name nothing, the others and the count unchanged.
TEST_F(NvmlSim, AnAbsentGpuIsNotFoundForItsTime) {
  const std::string gpus = R"({"power_usage_mw": 1}, {"power_usage_mw": 2)";
  start("{\"gpus\": [" + gpus + ", \"absent\": {\"from_s\": 1000000}}]}");
  const nvmlDevice_t gpu1 = handle(1);
  nvml().shutdown();

  start("{\"gpus\": [" + gpus + ", \"absent\": {\"from_s\": 0, \"to_s\": 0.3}}]}");
  nvmlDevice_t device = nullptr;
  unsigned value = 0;
  EXPECT_EQ(nvml().device_get_handle_by_pci_bus_id("00000000:02:00.0", &device),
            NVML_ERROR_NOT_FOUND);
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_ERROR_NOT_FOUND);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvml().device_get_count(&value), NVML_SUCCESS);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(nvml().device_get_power_usage(handle(0), &value), NVML_SUCCESS) << "another GPU";
  EXPECT_EQ(value, 1u);

  // Back at to_s, in the same session.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (nvml().device_get_handle_by_pci_bus_id("00000000:02:00.0", &device) != NVML_SUCCESS &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(device, gpu1);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS);
  EXPECT_EQ(value, 2u);
}

TEST_F(NvmlSim, ALostGpuAnswersAgainFromItsBackTime) {
  start(R"({"gpus": [{}, {}]})");
  const nvmlDevice_t gpu1 = handle(1); // handles name the same GPU in every session
  nvml().shutdown();
  // Lost from the start, back 1 s after nvmlInit; its series goes on where it stood.
  start(R"({"gpus": [{"power_usage_mw": [5, 6]}, {"power_usage_mw": [7, 8],
            "lost_at_s": 0, "back_at_s": 1}]})");
  const double opened = monotonic_seconds();
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_ERROR_GPU_IS_LOST);
  unsigned value = 0;
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_ERROR_GPU_IS_LOST);
  ASSERT_LT(monotonic_seconds() - opened, 1.0) << "the machine was too slow to see it lost";
  while (monotonic_seconds() - opened < 1.05)
    usleep(10000);
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_SUCCESS);
  EXPECT_EQ(device, gpu1);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS);
  EXPECT_EQ(value, 7U);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS);
  EXPECT_EQ(value, 8U);
}

// A GPU whose handle is refused (a container without access, the power cable out) until a
// time: by index and by bus id alike, the others unaffected; from then on its handle is had.
TEST_F(NvmlSim, AHandleErrorHoldsUntilItsTime) {
  start(R"({"gpus": [{"power_usage_mw": 1}, {"power_usage_mw": 2, "handle_error": 4,
            "handle_error_until_s": 1}]})");
  const double opened = monotonic_seconds();
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_ERROR_NO_PERMISSION);
  EXPECT_EQ(nvml().device_get_handle_by_pci_bus_id("00000000:02:00.0", &device),
            NVML_ERROR_NO_PERMISSION);
  EXPECT_EQ(device, nullptr);
  const nvmlDevice_t gpu0 = handle(0);
  ASSERT_LT(monotonic_seconds() - opened, 1.0) << "the machine was too slow to see it refused";
  while (monotonic_seconds() - opened < 1.05)
    usleep(10000);
  const nvmlDevice_t gpu1 = handle(1);
  ASSERT_NE(gpu1, nullptr);
  EXPECT_NE(gpu1, gpu0);
  unsigned value = 0;
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS);
  EXPECT_EQ(value, 2u);
}

// A GPU that answers only errors for a while (one that needs a reset): every call on it fails
// with the code, handle lookups included, its series standing still; then it answers again
// through the same handle.
TEST_F(NvmlSim, AFailingGpuAnswersOnlyItsErrorForItsTime) {
  const std::string gpus = R"({"power_usage_mw": 1}, {"power_usage_mw": [7, 8], )";
  start("{\"gpus\": [" + gpus + R"("failing": {"from_s": 1000000, "error": 999}}]})");
  const nvmlDevice_t gpu1 = handle(1);
  nvml().shutdown();

  start("{\"gpus\": [" + gpus + R"("failing": {"from_s": 0, "to_s": 1, "error": 999}}]})");
  const double opened = monotonic_seconds();
  nvmlDevice_t device = nullptr;
  unsigned value = 0;
  nvmlMemory_t memory{};
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_ERROR_UNKNOWN);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_ERROR_UNKNOWN);
  EXPECT_EQ(nvml().device_get_memory_info(gpu1, &memory), NVML_ERROR_UNKNOWN);
  EXPECT_EQ(nvml().device_get_temperature(gpu1, NVML_TEMPERATURE_GPU, &value), NVML_ERROR_UNKNOWN);
  EXPECT_EQ(nvml().device_get_memory_info(gpu1, nullptr), NVML_ERROR_INVALID_ARGUMENT)
      << "argument checks come first";
  EXPECT_EQ(nvml().device_get_power_usage(handle(0), &value), NVML_SUCCESS) << "another GPU";
  ASSERT_LT(monotonic_seconds() - opened, 1.0) << "the machine was too slow to see it failing";
  while (monotonic_seconds() - opened < 1.05)
    usleep(10000);
  EXPECT_EQ(nvml().device_get_handle_by_index(1, &device), NVML_SUCCESS);
  EXPECT_EQ(device, gpu1);
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_SUCCESS);
  EXPECT_EQ(value, 7u) << "the series did not move while failing";
}

std::map<std::string, unsigned long long> read_counts(const std::string &path) {
  std::map<std::string, unsigned long long> counts;
  std::ifstream in(path);
  std::string name;
  unsigned long long calls = 0;
  while (in >> name >> calls) {
    counts[name] = calls;
  }
  return counts;
}

TEST_F(NvmlSim, CountsFileHoldsCallsPerFunctionAtShutdownAndAtExit) {
  const std::string path = (dir_ / "counts").string();
  setenv("NVML_SIM_COUNTS", path.c_str(), 1);
  start(one_gpu(R"("power_usage_mw": 1)"));
  nvml().shutdown();
  const auto before = read_counts(path); // totals since load: earlier tests count too
  for (const char *name : nvml_sim::kFunctionNames) {
    EXPECT_EQ(before.count(name), 1U) << name;
  }
  EXPECT_EQ(before.size(), nvml_sim::kFunctionCount);

  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  const nvmlDevice_t d = handle(0);
  unsigned value = 0;
  for (unsigned *out : {&value, &value, static_cast<unsigned *>(nullptr)}) {
    nvml().device_get_power_usage(d, out);
  }
  nvml().error_string(15);
  nvml().shutdown();
  std::map<std::string, unsigned long long> made = {
      {"nvmlInit_v2", 1},
      {"nvmlDeviceGetHandleByIndex_v2", 1},
      {"nvmlDeviceGetPowerUsage", 3},
      {"nvmlErrorString", 1},
      {"nvmlShutdown", 1},
  };
  auto after = read_counts(path);
  for (const auto &[name, calls] : before) {
    EXPECT_EQ(after[name] - calls, made[name]) << name;
  }

  // A process that ends without nvmlShutdown still leaves its counts.
  fs::remove(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    nvml().init();
    nvml().device_get_power_usage(d, &value);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  made = {{"nvmlInit_v2", 1}, {"nvmlDeviceGetPowerUsage", 1}};
  const auto at_exit = read_counts(path);
  ASSERT_EQ(at_exit.size(), nvml_sim::kFunctionCount);
  for (const auto &[name, calls] : after) {
    EXPECT_EQ(at_exit.at(name) - calls, made[name]) << name;
  }
}

TEST_F(NvmlSim, TraceAppendsOneLinePerCallWithTimeNameArgumentsAndResult) {
  const std::string trace = write_file("trace.log", "earlier line\n");
  setenv("NVML_SIM_TRACE", trace.c_str(), 1);
  use_scenario(R"({"gpus": [{}, {"name": "GPU B", "slowdown_temp_c": 90}]})");
  const auto plain_init = reinterpret_cast<nvmlReturn_t (*)()>(dlsym(library(), "nvmlInit"));
  ASSERT_NE(plain_init, nullptr);

  const double before = monotonic_seconds();
  const Nvml &n = nvml();
  unsigned value = 0;
  char name[96];
  ASSERT_EQ(plain_init(), NVML_SUCCESS);
  n.device_get_count(&value);
  const nvmlDevice_t gpu1 = handle(1);
  n.device_get_name(gpu1, name, sizeof name);
  n.device_get_temperature_threshold(gpu1, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN, &value);
  n.device_get_power_usage(gpu1, nullptr);
  n.device_get_fan_speed(nullptr, &value);
  n.error_string(15);
  n.shutdown();
  const double after = monotonic_seconds();

  const std::vector<std::string> expected = {
      "nvmlInit -> 0",
      "nvmlDeviceGetCount_v2 -> 0",
      "nvmlDeviceGetHandleByIndex_v2 1 -> 0",
      "nvmlDeviceGetName 1 96 -> 0",
      "nvmlDeviceGetTemperatureThreshold 1 1 -> 0",
      "nvmlDeviceGetPowerUsage 1 -> 2",
      "nvmlDeviceGetFanSpeed -1 -> 2",
      "nvmlErrorString 15 -> \"GPU is lost\"",
      "nvmlShutdown -> 0",
  };
  std::ifstream in(trace);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "earlier line") << "the trace is appended to, not replaced";
  const std::regex format(R"(^(\d+\.\d{6}) (.+)$)");
  double previous = 0.0;
  for (const std::string &call : expected) {
    ASSERT_TRUE(std::getline(in, line)) << "missing: " << call;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    EXPECT_EQ(match[2].str(), call);
    const double stamp = std::stod(match[1].str());
    EXPECT_GE(stamp, before - 1e-6) << line;
    EXPECT_LE(stamp, after) << line;
    EXPECT_GE(stamp, previous) << line;
    previous = stamp;
  }
  EXPECT_FALSE(std::getline(in, line)) << "unexpected: " << line;
}

// A stall is framed by a line when its sleep begins and one when it ends, both before the
// call's own line: function, GPU, the seconds slept (stalls due together add up) and the error.
TEST_F(NvmlSim, TraceFramesAStallWithItsBeginAndEndLines) {
  const std::string trace = write_file("trace.log", "");
  setenv("NVML_SIM_TRACE", trace.c_str(), 1);
  start(R"({"gpus": [{"power_usage_mw": 1}, {"power_usage_mw": 2, "fan_speed_pct": 3, "stalls": [
    {"function": "nvmlDeviceGetPowerUsage", "at_s": 0, "seconds": 0.25},
    {"function": "nvmlDeviceGetPowerUsage", "at_s": 0, "seconds": 0.125, "error": 10},
    {"function": "nvmlDeviceGetFanSpeed", "at_s": 0, "seconds": 0}]}]})");
  const nvmlDevice_t gpu1 = handle(1);
  unsigned value = 0;
  nvml().device_get_power_usage(handle(0), &value);
  const double before = monotonic_seconds();
  EXPECT_EQ(nvml().device_get_power_usage(gpu1, &value), NVML_ERROR_TIMEOUT);
  const double after = monotonic_seconds();
  nvml().device_get_power_usage(gpu1, &value); // the stalls have fired
  nvml().device_get_fan_speed(gpu1, &value);
  nvml().shutdown();

  const std::vector<std::string> expected = {
      "nvmlInit_v2 -> 0",
      "nvmlDeviceGetHandleByIndex_v2 1 -> 0",
      "nvmlDeviceGetHandleByIndex_v2 0 -> 0",
      "nvmlDeviceGetPowerUsage 0 -> 0",
      "stall-begin nvmlDeviceGetPowerUsage 1 0.375 10",
      "stall-end nvmlDeviceGetPowerUsage 1 0.375 10",
      "nvmlDeviceGetPowerUsage 1 -> 10",
      "nvmlDeviceGetPowerUsage 1 -> 0",
      "stall-begin nvmlDeviceGetFanSpeed 1 0 0",
      "stall-end nvmlDeviceGetFanSpeed 1 0 0",
      "nvmlDeviceGetFanSpeed 1 -> 0",
      "nvmlShutdown -> 0",
  };
  std::ifstream in(trace);
  std::vector<std::string> got;
  std::map<std::string, double> stamp;
  const std::regex format(R"(^(\d+\.\d{6}) (.+)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    got.push_back(match[2].str());
    stamp[match[2].str()] = std::stod(match[1].str());
  }
  EXPECT_EQ(got, expected);
  // The begin line is written before the sleep and the end line after it (stamps are cut to
  // whole microseconds).
  const double begin = stamp["stall-begin nvmlDeviceGetPowerUsage 1 0.375 10"];
  const double end = stamp["stall-end nvmlDeviceGetPowerUsage 1 0.375 10"];
  EXPECT_GE(begin, before - 1e-6);
  EXPECT_GE(end - begin, 0.375 - 2e-6);
  EXPECT_LE(end, after);
}

TEST_F(NvmlSim, ShippedScenariosLoad) {
  std::size_t files = 0;
  for (const auto &entry : fs::directory_iterator(NVML_SIM_SCENARIOS)) {
    SCOPED_TRACE(entry.path().string());
    setenv("NVML_SIM_SCENARIO", entry.path().c_str(), 1);
    ASSERT_EQ(nvml().init(), NVML_SUCCESS);
    unsigned count = 0;
    EXPECT_EQ(nvml().device_get_count(&count), NVML_SUCCESS);
    EXPECT_GT(count, 0U);
    nvml().shutdown();
    ++files;
  }
  EXPECT_GT(files, 0U);
}

// The demo's GPUs that NVML cannot fully read: exactly the queries its README names answer
// "Not Supported", every other one answers, at every call.
TEST_F(NvmlSim, PartialReadingsScenarioFailsOnlyTheQueriesItsGpusDoNotGive) {
  setenv("NVML_SIM_SCENARIO", (fs::path(NVML_SIM_SCENARIOS) / "partial-readings.json").c_str(), 1);
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  const Nvml &n = nvml();
  unsigned count = 0;
  ASSERT_EQ(n.device_get_count(&count), NVML_SUCCESS);
  ASSERT_EQ(count, 3U);
  // Expected to fail, per GPU: power, fan (the laptop); utilization, fan (the MIG parent);
  // memory, both limits, fan (the unified-memory GPU).
  const std::set<std::string> missing[] = {
      {"power", "fan"}, {"utilization", "fan"}, {"memory", "enforced", "management", "fan"}};
  for (unsigned i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const nvmlDevice_t d = handle(i);
    for (int call = 0; call < 3; ++call) {
      nvmlUtilization_t u{};
      nvmlMemory_t m{};
      unsigned v = 0;
      const std::map<std::string, nvmlReturn_t> got = {
          {"utilization", n.device_get_utilization_rates(d, &u)},
          {"temperature", n.device_get_temperature(d, NVML_TEMPERATURE_GPU, &v)},
          {"power", n.device_get_power_usage(d, &v)},
          {"fan", n.device_get_fan_speed(d, &v)},
          {"memory", n.device_get_memory_info(d, &m)},
          {"enforced", n.device_get_enforced_power_limit(d, &v)},
          {"management", n.device_get_power_management_limit(d, &v)},
      };
      for (const auto &[query, rc] : got) {
        EXPECT_EQ(rc, missing[i].count(query) ? NVML_ERROR_NOT_SUPPORTED : NVML_SUCCESS)
            << query << ", call " << call;
      }
    }
  }
}

// The demo and the README screenshot run on this scenario, so it must read like real hardware.
TEST_F(NvmlSim, BuiltInScenarioLooksLikeTwoRealGpus) {
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  const Nvml &n = nvml();
  unsigned count = 0;
  ASSERT_EQ(n.device_get_count(&count), NVML_SUCCESS);
  ASSERT_EQ(count, 2U);
  const struct {
    const char *name;
    unsigned long long vram;
  } gpus[] = {{"NVIDIA GeForce RTX 4090", 24ULL << 30}, {"NVIDIA RTX A6000", 48ULL << 30}};
  for (unsigned i = 0; i < count; ++i) {
    SCOPED_TRACE(gpus[i].name);
    const nvmlDevice_t d = handle(i);
    char name[96] = {};
    ASSERT_EQ(n.device_get_name(d, name, sizeof name), NVML_SUCCESS);
    EXPECT_STREQ(name, gpus[i].name);
    unsigned limit = 0, management = 0, slowdown = 0;
    ASSERT_EQ(n.device_get_enforced_power_limit(d, &limit), NVML_SUCCESS);
    ASSERT_EQ(n.device_get_power_management_limit(d, &management), NVML_SUCCESS);
    ASSERT_EQ(n.device_get_temperature_threshold(d, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN, &slowdown),
              NVML_SUCCESS);
    EXPECT_EQ(management, limit);
    for (int poll = 0; poll < 20; ++poll) {
      nvmlUtilization_t u{};
      nvmlMemory_t m{};
      unsigned temp = 0, power = 0, fan = 0;
      ASSERT_EQ(n.device_get_utilization_rates(d, &u), NVML_SUCCESS);
      ASSERT_EQ(n.device_get_temperature(d, NVML_TEMPERATURE_GPU, &temp), NVML_SUCCESS);
      ASSERT_EQ(n.device_get_power_usage(d, &power), NVML_SUCCESS);
      ASSERT_EQ(n.device_get_fan_speed(d, &fan), NVML_SUCCESS);
      ASSERT_EQ(n.device_get_memory_info(d, &m), NVML_SUCCESS);
      EXPECT_LE(u.gpu, 100U);
      EXPECT_LE(u.memory, 100U);
      EXPECT_LT(temp, slowdown);
      EXPECT_GT(temp, 20U);
      EXPECT_LE(power, limit);
      EXPECT_LE(fan, 100U);
      EXPECT_EQ(m.total, gpus[i].vram);
      EXPECT_LE(m.used, m.total);
      EXPECT_EQ(m.free, m.total - m.used);
    }
  }
}

} // namespace
