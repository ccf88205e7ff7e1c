// Tests of the simulator's driver power model: nvml-sim-driver really runs on a temporary ROOT
// with short idle checks, and the simulator, loaded as the viewer loads it, takes its power
// references through the shared state. Every wait is on a condition (a file's content, a trace
// line) with a generous deadline; the only durations asserted are lower bounds the model
// defines, such as a call blocking for at least the resume delay.

#include "telemetry/nvml_api.hpp"
#include "tests/support/nvml_sim_library.hpp"
#include "tools/nvml-sim/power_cycle.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using nvmlsim::library;
using nvmlsim::monotonic_seconds;
using nvmlsim::nvml;

// Polls `done` until it holds or the deadline passes; a deadline, never a measurement.
bool wait_until(const std::function<bool()> &done, double deadline_s = 30.0) {
  const double end = monotonic_seconds() + deadline_s;
  while (!done()) {
    if (monotonic_seconds() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Trace lines without their time stamps.
std::vector<std::string> trace_bodies(const fs::path &path) {
  std::vector<std::string> bodies;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    bodies.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return bodies;
}

// Short times, so each case takes about a second; the defaults are the driver's.
std::string scenario(const std::string &model_extra, const std::string &gpus) {
  return R"({"power_model": {"idle_check_s": 0.2, "resume_delay_ms": 300, "suspending_ms": 50)" +
         model_extra + R"(}, "gpus": [)" + gpus + "]}";
}

constexpr double kResumeDelayS = 0.3;

struct Check {
  int idle_checks;
  std::string held_by;
};

class NvmlSimPower : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(library(), nullptr) << dlerror();
    std::string pattern = (fs::path(testing::TempDir()) / "nvml_sim_power_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    nvml().shutdown();
    if (driver_ > 0) {
      EXPECT_EQ(stop_driver(), 0) << "the driver exits 0 on SIGTERM";
    }
    for (const char *name : {"NVML_SIM_SCENARIO", "NVML_SIM_POWER_ROOT", "NVML_SIM_TRACE"}) {
      unsetenv(name);
    }
    fs::remove_all(dir_);
  }

  // Starts nvml-sim-driver on a fresh ROOT and waits for its "ready"; the in-process library
  // then joins it at its next nvmlInit.
  void start_driver(const std::string &json) {
    ++runs_;
    root_ = dir_ / ("root" + std::to_string(runs_));
    driver_trace_ = dir_ / ("driver" + std::to_string(runs_) + ".trace");
    library_trace_ = dir_ / ("library" + std::to_string(runs_) + ".trace");
    const fs::path scenario_path = dir_ / ("scenario" + std::to_string(runs_) + ".json");
    std::ofstream(scenario_path) << json;
    setenv("NVML_SIM_SCENARIO", scenario_path.c_str(), 1);
    setenv("NVML_SIM_POWER_ROOT", root_.c_str(), 1);
    setenv("NVML_SIM_TRACE", library_trace_.c_str(), 1);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::vector<std::string> args = {
        NVML_SIM_DRIVER,        "--root",  root_.string(),        "--scenario",
        scenario_path.string(), "--trace", driver_trace_.string()};
    std::vector<char *> argv;
    for (const std::string &arg : args) {
      argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&driver_, NVML_SIM_DRIVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0) << NVML_SIM_DRIVER;
    std::string said;
    pollfd readable{out[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&readable, 1, 30000) == 1) {
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      said.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ASSERT_EQ(said, "ready\n");
  }

  // SIGTERM, then the driver's exit status (-1 unless it exited normally).
  int stop_driver() {
    kill(driver_, SIGTERM);
    int status = 0;
    const pid_t waited = waitpid(driver_, &status, 0);
    driver_ = 0;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path power_file(const std::string &bdf, const std::string &name) const {
    return root_ / "sys/bus/pci/devices" / bdf / "power" / name;
  }

  std::string status(const std::string &bdf = "0000:01:00.0") const {
    return read_text(power_file(bdf, "runtime_status"));
  }

  // GPU i's status changes in the driver's trace: "active->suspending reason=idle-checks".
  std::vector<std::string> transitions(int gpu) const {
    const std::string prefix = "power gpu=" + std::to_string(gpu) + " ";
    std::vector<std::string> out;
    for (const std::string &body : trace_bodies(driver_trace_)) {
      if (body.rfind(prefix, 0) == 0) {
        out.push_back(body.substr(body.find(' ', prefix.size()) + 1));
      }
    }
    return out;
  }

  std::vector<Check> checks(int gpu) const {
    const std::string prefix = "power-check gpu=" + std::to_string(gpu) + " ";
    std::vector<Check> out;
    for (const std::string &body : trace_bodies(driver_trace_)) {
      if (body.rfind(prefix, 0) == 0) {
        const auto idle = body.find("idle-checks=");
        const auto held = body.find("held-by=");
        out.push_back({std::stoi(body.substr(idle + 12)), body.substr(held + 8)});
      }
    }
    return out;
  }

  bool suspended() const { return status() == "suspended\n"; }

  fs::path dir_;
  fs::path root_;
  fs::path driver_trace_;
  fs::path library_trace_;
  pid_t driver_ = 0;
  int runs_ = 0;
};

const std::vector<std::string> kSuspends = {"active->suspending reason=idle-checks",
                                            "suspending->suspended reason=idle-checks"};

// Two idle checks in a row power a GPU off, unless something holds it at the checks.
// The rules themselves, on a clock of whole seconds: checks every 5 s, 1 s to go off, 2 s to wake.
TEST(NvmlSimPowerCycle, TwoIdleChecksInARowPowerItOffAndAWakeStartsTheCountAgain) {
  using nvml_sim::power::PowerCycle;
  PowerCycle<int> gpu({.check = 5, .suspending = 1, .resume = 2}, 100);
  EXPECT_EQ(gpu.status(), nvml_sim::power::Active);
  EXPECT_EQ(gpu.due(), 105);
  // At each check: held, used since the last one, or neither; and the count after it.
  struct Check {
    int at;
    bool held, used;
    int idle_checks;
    bool power_off;
  };
  const Check checks[] = {
      {105, false, false, 1, false},
      {110, true, false, 0, false},
      {115, false, true, 1, false},
      {120, false, false, 2, true},
  };
  for (const Check &c : checks) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(gpu.check(c.at, c.held, c.used), c.power_off);
    EXPECT_EQ(gpu.idle_checks(), c.idle_checks);
    EXPECT_EQ(gpu.due(), c.at + 5);
  }
  // A call came in as it was to go off: it stays on and counts again from 0.
  gpu.keep_on();
  EXPECT_EQ(gpu.idle_checks(), 0);
  // A check that comes late is one check, and the next is due on the period's beat.
  EXPECT_FALSE(gpu.check(137, false, false));
  EXPECT_EQ(gpu.idle_checks(), 1);
  EXPECT_EQ(gpu.due(), 140);
  EXPECT_TRUE(gpu.check(140, false, false));

  gpu.suspend(140);
  EXPECT_EQ(gpu.status(), nvml_sim::power::Suspending);
  EXPECT_EQ(gpu.due(), 141);
  EXPECT_FALSE(gpu.suspended(140));
  EXPECT_TRUE(gpu.suspended(141));
  EXPECT_EQ(gpu.status(), nvml_sim::power::Suspended);
  gpu.resume(150);
  EXPECT_EQ(gpu.status(), nvml_sim::power::Resuming);
  EXPECT_FALSE(gpu.resumed(151));
  EXPECT_TRUE(gpu.resumed(152));
  EXPECT_EQ(gpu.status(), nvml_sim::power::Active);
  EXPECT_EQ(gpu.idle_checks(), 0);
  EXPECT_EQ(gpu.due(), 157);
}

TEST_F(NvmlSimPower, SuspendsAfterTwoIdleChecksUnlessSomethingHoldsIt) {
  const struct {
    const char *name;
    const char *model_extra;
    const char *gpu;
    bool session_open;
    const char *held_by; // nullptr: it suspends
  } cases[] = {
      {"idle, no session", "", "{}", false, nullptr},
      {"idle session, session_holds_gpu false", R"(, "session_holds_gpu": false)", "{}", true,
       nullptr},
      {"idle session, session_holds_gpu true", R"(, "session_holds_gpu": true)", "{}", true,
       "session"},
      {"coarse-grained runtime D3, idle session", "",
       R"j({"runtime_d3": "Enabled (coarse-grained)"})j", true, "session"},
      {"drives a display", "", R"({"drives_display": true})", false, "display"},
      {"runtime D3 disabled", "", R"({"runtime_d3": false})", false, "runtime-d3-disabled"},
      {"runtime D3 not supported", "", R"({"runtime_d3": "Not supported"})", false,
       "runtime-d3-disabled"},
      {"power/control on", "", R"({"power_control": "on"})", false, "power-control-on"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start_driver(scenario(c.model_extra, c.gpu));
    if (c.session_open) {
      ASSERT_EQ(nvml().init(), NVML_SUCCESS);
    }
    const std::size_t checks_before = checks(0).size();
    if (c.held_by == nullptr) {
      ASSERT_TRUE(wait_until([&] { return suspended(); })) << status();
      EXPECT_EQ(transitions(0), kSuspends);
      const std::vector<Check> seen = checks(0);
      ASSERT_GE(seen.size(), 2U);
      EXPECT_EQ(seen[seen.size() - 2].idle_checks, 1);
      EXPECT_EQ(seen.back().idle_checks, 2);
      EXPECT_EQ(seen.back().held_by, "none");
    } else {
      // Three checks after the session opened, all of them held.
      ASSERT_TRUE(wait_until([&] { return checks(0).size() >= checks_before + 3; }));
      EXPECT_EQ(transitions(0), std::vector<std::string>{});
      EXPECT_EQ(status(), "active\n");
      const std::vector<Check> seen = checks(0);
      for (std::size_t i = checks_before; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].held_by, c.held_by) << "check " << i;
        EXPECT_EQ(seen[i].idle_checks, 0) << "check " << i;
      }
      if (c.session_open) {
        nvml().shutdown();
        EXPECT_TRUE(wait_until([&] { return suspended(); }))
            << "with the session closed nothing holds it";
        EXPECT_EQ(transitions(0), kSuspends);
      }
    }
    nvml().shutdown();
    EXPECT_EQ(stop_driver(), 0);
  }
}

TEST_F(NvmlSimPower, ACallWhileSuspendedBlocksForTheResumeDelayAndWakesIt) {
  start_driver(scenario("", R"({"name": "Laptop GPU"}, {"name": "Display GPU",
                                "drives_display": true})"));
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  ASSERT_EQ(nvml().device_get_handle_by_index(0, &device), NVML_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return suspended(); })) << "an idle open session holds nothing";

  const double before = monotonic_seconds();
  nvmlUtilization_t utilization{7, 7};
  EXPECT_EQ(nvml().device_get_utilization_rates(device, &utilization), NVML_SUCCESS);
  EXPECT_GE(monotonic_seconds() - before, kResumeDelayS) << "the call waits for the resume";
  EXPECT_EQ(status(), "active\n") << "sysfs says active once the call is let go";
  EXPECT_EQ(utilization.gpu, 0U) << "no other program uses it";
  EXPECT_EQ(utilization.memory, 0U);

  std::vector<std::string> expected = kSuspends;
  expected.insert(expected.end(),
                  {"suspended->resuming reason=nvml-call", "resuming->active reason=nvml-call"});
  EXPECT_EQ(transitions(0), expected);
  EXPECT_EQ(transitions(1), std::vector<std::string>{}) << "the GPU with a display never slept";
  // The library's trace frames the call's wait.
  std::vector<std::string> calls;
  for (const std::string &body : trace_bodies(library_trace_)) {
    calls.push_back(body);
  }
  ASSERT_GE(calls.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"power-wait-begin nvmlDeviceGetUtilizationRates 0 suspended",
                                      "power-wait-end nvmlDeviceGetUtilizationRates 0 active",
                                      "nvmlDeviceGetUtilizationRates 0 -> 0"}));

  // Awake again, the next call does not wait, and the GPU falls asleep again when left alone.
  EXPECT_EQ(nvml().device_get_utilization_rates(device, &utilization), NVML_SUCCESS);
  EXPECT_EQ(trace_bodies(library_trace_).back(), "nvmlDeviceGetUtilizationRates 0 -> 0");
  ASSERT_TRUE(wait_until([&] { return transitions(0).size() == 6; }));
  EXPECT_EQ(transitions(0).back(), kSuspends.back());
}

// A bus id with no GPU present behind it finds nothing and wakes nothing: a GPU that is not on
// the bus cannot be woken, so a viewer that looks for a missing GPU every few seconds lets the
// others sleep. A lookup that finds its GPU wakes it.
TEST_F(NvmlSimPower, ABusIdLookupThatFindsNoGpuWakesNone) {
  start_driver(scenario("", R"({"pci_bus_id": "00000000:01:00.0"},
                                {"pci_bus_id": "00000000:02:00.0", "absent": {"from_s": 0}})"));
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  const auto both_asleep = [&] { return suspended() && status("0000:02:00.0") == "suspended\n"; };
  ASSERT_TRUE(wait_until(both_asleep)) << status() << status("0000:02:00.0");
  const struct {
    const char *what;
    const char *bus_id;
  } cases[] = {
      {"the GPU there is absent", "00000000:02:00.0"},
      {"no GPU at that bus id", "00000000:07:00.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t lines_before = trace_bodies(library_trace_).size();
    nvmlDevice_t device = nullptr;
    EXPECT_EQ(nvml().device_get_handle_by_pci_bus_id(c.bus_id, &device), NVML_ERROR_NOT_FOUND);
    const std::vector<std::string> lines = trace_bodies(library_trace_);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()),
        std::vector<std::string>{std::string("nvmlDeviceGetHandleByPciBusId_v2 ") + c.bus_id +
                                 " -1 -> " + std::to_string(NVML_ERROR_NOT_FOUND)})
        << "the call alone, no wait for a resume";
    EXPECT_TRUE(both_asleep()) << status() << status("0000:02:00.0");
    EXPECT_EQ(transitions(0), kSuspends);
    EXPECT_EQ(transitions(1), kSuspends);
  }

  nvmlDevice_t device = nullptr;
  EXPECT_EQ(nvml().device_get_handle_by_pci_bus_id("00000000:01:00.0", &device), NVML_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return transitions(0).size() >= 4; }));
  EXPECT_EQ(transitions(0)[2], "suspended->resuming reason=nvml-call");
}

TEST_F(NvmlSimPower, AClientWakesItAndTheLibraryReportsItsLoad) {
  // The window opens well after the GPU has had time to fall asleep, and stays open long
  // enough for a test slowed by a busy machine to read it.
  start_driver(scenario(R"(, "clients": [{"gpu": 0, "from_s": 4, "to_s": 9,
                                          "utilization": 60, "memory_util": 25}])",
                        "{}, {}"));
  ASSERT_TRUE(wait_until([&] { return suspended(); }));
  const std::vector<std::string> woken = {"suspended->resuming reason=client",
                                          "resuming->active reason=client"};
  ASSERT_TRUE(wait_until([&] { return transitions(0).size() >= 4; }));
  const std::vector<std::string> seen = transitions(0);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.begin() + 4), woken);

  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  nvmlDevice_t gpu0 = nullptr;
  nvmlDevice_t gpu1 = nullptr;
  ASSERT_EQ(nvml().device_get_handle_by_index(0, &gpu0), NVML_SUCCESS);
  ASSERT_EQ(nvml().device_get_handle_by_index(1, &gpu1), NVML_SUCCESS);
  nvmlUtilization_t u{};
  ASSERT_EQ(nvml().device_get_utilization_rates(gpu0, &u), NVML_SUCCESS);
  EXPECT_EQ(u.gpu, 60U);
  EXPECT_EQ(u.memory, 25U);
  ASSERT_EQ(nvml().device_get_utilization_rates(gpu1, &u), NVML_SUCCESS);
  EXPECT_EQ(u.gpu, 0U) << "the client is on GPU 0 only";
  EXPECT_EQ(u.memory, 0U);
  nvml().shutdown();

  // While the client runs the checks see it; once it has gone, nothing holds the GPU.
  ASSERT_TRUE(wait_until([&] {
    const auto seen = checks(0);
    return !seen.empty() && seen.back().held_by == "none" &&
           std::any_of(seen.begin(), seen.end(),
                       [](const Check &c) { return c.held_by == "client"; });
  }));
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  ASSERT_EQ(nvml().device_get_handle_by_index(0, &gpu0), NVML_SUCCESS);
  ASSERT_EQ(nvml().device_get_utilization_rates(gpu0, &u), NVML_SUCCESS);
  EXPECT_EQ(u.gpu, 0U) << "the window has closed";
  EXPECT_EQ(u.memory, 0U);
}

// Every file of the stand-in tree for a laptop GPU and for a desktop one, before and while the
// laptop GPU sleeps; a reader never catches a file half written.
TEST_F(NvmlSimPower, FilesSayWhatTheDriverWrites) {
  start_driver(scenario("", R"({}, {"pci_bus_id": "00000000:3B:00.0", "runtime_d3": false})"));
  const std::string procfs_tail = "GPU Hardware Support:\n"
                                  " Video Memory Self Refresh: Supported\n"
                                  " Video Memory Off:          Supported\n\n"
                                  "Power Limits:\n"
                                  " Default:                   N/A milliwatts\n"
                                  " GPU Boost:                 N/A milliwatts\n";
  const auto procfs = [&](const std::string &bdf) {
    return read_text(root_ / "proc/driver/nvidia/gpus" / bdf / "power");
  };
  EXPECT_EQ(read_text(power_file("0000:3b:00.0", "control")), "on\n");
  EXPECT_EQ(status("0000:3b:00.0"), "active\n");
  EXPECT_EQ(read_text(power_file("0000:3b:00.0", "runtime_suspended_time")), "0\n");
  EXPECT_EQ(read_text(root_ / "sys/bus/pci/devices/0000:3b:00.0/power_state"), "D0\n");
  EXPECT_EQ(procfs("0000:3b:00.0"), "Runtime D3 status:          Disabled by default\n"
                                    "Video Memory:               Active\n\n" +
                                        procfs_tail);
  EXPECT_EQ(read_text(power_file("0000:01:00.0", "control")), "auto\n");
  const auto names = [&](const fs::path &dir) {
    std::set<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };
  const std::set<std::string> power_files = {"control", "runtime_status", "runtime_suspended_time"};
  EXPECT_EQ(names(root_ / "sys/bus/pci/devices"),
            (std::set<std::string>{"0000:01:00.0", "0000:3b:00.0"}));
  EXPECT_EQ(names(root_ / "proc/driver/nvidia/gpus"),
            (std::set<std::string>{"0000:01:00.0", "0000:3b:00.0"}));
  EXPECT_EQ(names(power_file("0000:01:00.0", "").parent_path()), power_files);
  // Replaced, not rewritten in place: a new file takes the name at each change, and one opened
  // before keeps what it said.
  std::ifstream awake(power_file("0000:01:00.0", "runtime_status"));
  ASSERT_TRUE(awake.is_open());

  // Read as fast as we can while it goes to sleep: only whole values.
  std::atomic<bool> reading{true};
  std::set<std::string> read_back;
  std::thread reader([&] {
    while (reading) {
      read_back.insert(status());
    }
  });
  const bool slept = wait_until([&] { return suspended(); });
  reading = false;
  reader.join();
  ASSERT_TRUE(slept);
  for (const std::string &value : read_back) {
    EXPECT_TRUE(value == "active\n" || value == "suspending\n" || value == "suspended\n")
        << "[" << value << "]";
  }
  EXPECT_EQ(procfs("0000:01:00.0"), "Runtime D3 status:          Enabled (fine-grained)\n"
                                    "Video Memory:               Off\n\n" +
                                        procfs_tail);
  EXPECT_EQ(read_text(root_ / "sys/bus/pci/devices/0000:01:00.0/power_state"), "D3cold\n");
  std::string before;
  std::getline(awake, before);
  EXPECT_EQ(before, "active") << "runtime_status was rewritten in place";
  EXPECT_EQ(names(power_file("0000:01:00.0", "").parent_path()), power_files)
      << "no temporary file is left behind";
  const auto asleep_ms = [&] {
    return std::stoll(read_text(power_file("0000:01:00.0", "runtime_suspended_time")));
  };
  const long long first = asleep_ms();
  EXPECT_TRUE(wait_until([&] { return asleep_ms() > first; })) << "grows while it sleeps";
  EXPECT_EQ(status("0000:3b:00.0"), "active\n") << "the desktop GPU stays on";
  EXPECT_EQ(read_text(power_file("0000:3b:00.0", "runtime_suspended_time")), "0\n");
}

TEST_F(NvmlSimPower, CallsGoOnWhenTheDriverStopsAndInitNeedsItRunning) {
  start_driver(scenario("", "{}"));
  ASSERT_EQ(nvml().init(), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  ASSERT_EQ(nvml().device_get_handle_by_index(0, &device), NVML_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return suspended(); }));
  ASSERT_EQ(stop_driver(), 0);

  testing::internal::CaptureStderr();
  unsigned value = 0;
  nvmlUtilization_t u{};
  EXPECT_EQ(nvml().device_get_utilization_rates(device, &u), NVML_SUCCESS)
      << "a sleeping GPU with no driver left to wake it does not hang the call";
  EXPECT_EQ(nvml().device_get_count(&value), NVML_SUCCESS);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("the driver model has stopped"), std::string::npos) << warned;
  EXPECT_EQ(warned.find('\n'), warned.size() - 1) << "one line per process: " << warned;
  nvml().shutdown();

  testing::internal::CaptureStderr();
  EXPECT_EQ(nvml().init(), NVML_ERROR_UNKNOWN);
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("the driver model is not running"), std::string::npos) << refused;
}

// The way a test shows the tree to a program that reads the real paths (README.md): a private
// mount namespace with ROOT's folders bound over /sys/bus/pci/devices and /proc/driver. Needs
// root, as CI has.
TEST_F(NvmlSimPower, AMountNamespaceShowsTheTreeAtTheRealPaths) {
  ASSERT_EQ(geteuid(), 0U) << "binding over /sys and /proc needs root";
  start_driver(scenario("", "{}"));
  ASSERT_TRUE(wait_until([&] { return suspended(); }));
  const std::string script = "set -e; mount --make-rprivate /; "
                             "mount --bind \"$1/sys/bus/pci/devices\" /sys/bus/pci/devices; "
                             "mount --bind \"$1/proc/driver\" /proc/driver; "
                             "cat /sys/bus/pci/devices/0000:01:00.0/power/runtime_status "
                             "/proc/driver/nvidia/gpus/0000:01:00.0/power";
  const std::string command = "unshare -m sh -c '" + script + "' sh " + root_.string();
  std::string seen;
  FILE *out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buffer[256];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) {
    seen.append(buffer, n);
  }
  EXPECT_EQ(pclose(out), 0) << command;
  EXPECT_EQ(seen, status() + read_text(root_ / "proc/driver/nvidia/gpus/0000:01:00.0/power"));
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "suspended");
}

// The ready-made scenarios start the driver with the files their GPUs stand for.
TEST_F(NvmlSimPower, ShippedPowerScenariosWriteTheirGpusFiles) {
  const struct {
    const char *file;
    const char *bdf;
    const char *control;
    const char *runtime_d3;
  } cases[] = {
      {"laptop.json", "0000:01:00.0", "auto\n", "Enabled (fine-grained)"},
      {"laptop-display.json", "0000:01:00.0", "auto\n", "Enabled (fine-grained)"},
      {"desktop.json", "0000:2b:00.0", "on\n", "Disabled by default"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    start_driver(read_text(fs::path(NVML_SIM_SCENARIOS) / c.file));
    EXPECT_EQ(read_text(power_file(c.bdf, "control")), c.control);
    EXPECT_EQ(status(c.bdf), "active\n");
    const std::string procfs = read_text(root_ / "proc/driver/nvidia/gpus" / c.bdf / "power");
    EXPECT_EQ(procfs.substr(0, procfs.find('\n')),
              std::string("Runtime D3 status:          ") + c.runtime_d3);
    ASSERT_EQ(nvml().init(), NVML_SUCCESS);
    nvmlDevice_t device = nullptr;
    ASSERT_EQ(nvml().device_get_handle_by_index(0, &device), NVML_SUCCESS);
    nvmlPciInfo_t pci{};
    ASSERT_EQ(nvml().device_get_pci_info(device, &pci), NVML_SUCCESS);
    EXPECT_EQ(std::string(pci.busIdLegacy), [&] {
      std::string upper = c.bdf;
      for (char &ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      return upper;
    }()) << "NVML and sysfs name the same place";
    nvmlUtilization_t u{};
    ASSERT_EQ(nvml().device_get_utilization_rates(device, &u), NVML_SUCCESS);
    EXPECT_GT(u.gpu, 0U) << "busy from the start";
    nvml().shutdown();
    EXPECT_EQ(stop_driver(), 0);
  }
}

TEST_F(NvmlSimPower, DriverRefusesWhatItCannotModel) {
  const struct {
    std::vector<std::string> args;
    std::string json; // written to the scenario file given as the last argument
    std::string message;
  } cases[] = {
      {{"--root", "R"}, "", "usage: nvml-sim-driver --root ROOT --scenario FILE [--trace FILE]"},
      {{"--root", "R", "--scenario"}, R"({"gpus": [{}]})", "no power_model: nothing to model"},
      {{"--root", "R", "--scenario"},
       R"({"power_model": {"idle_check_s": 0}, "gpus": [{}]})",
       "power_model.idle_check_s: expected a number above 0, got 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const fs::path file = dir_ / "refused.json";
    std::ofstream(file) << c.json;
    std::string command = std::string(NVML_SIM_DRIVER);
    for (const std::string &arg : c.args) {
      command += " " + (arg == "R" ? (dir_ / "root").string() : arg);
    }
    if (!c.json.empty()) {
      command += " " + file.string();
    }
    command += " 2>" + (dir_ / "err").string();
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command;
    EXPECT_NE(read_text(dir_ / "err").find(c.message), std::string::npos)
        << read_text(dir_ / "err");
  }
}

} // namespace
