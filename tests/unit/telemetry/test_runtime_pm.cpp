// Reading the kernel's runtime power management files: bus ids from NVML's form to sysfs', the
// driver's "Runtime D3 status:" line, runtime_status, and which GPUs of a tree may sleep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "telemetry/runtime_pm.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::RuntimeStatus;

TEST(RuntimePm, BusIdFromNvmlToSysfs) {
  const struct {
    const char *nvml, *sysfs;
  } cases[] = {
      {"00000000:01:00.0", "0000:01:00.0"},
      {"00000000:0A:1F.7", "0000:0a:1f.7"},  // NVML writes upper-case hex, sysfs lower-case
      {"0000:c1:00.1", "0000:c1:00.1"},      // the short form stays as it is
      {"00010000:e1:00.0", "10000:e1:00.0"}, // a domain beyond 4 digits keeps them all
      {"", ""},
      {"00000000:01:00", ""},
      {"00000000:01:00.0x", ""},
      {"00000000:01:20.0", ""}, // device numbers end at 1f
      {"00000000:01:00.8", ""}, // functions at 7
      {"000000000:01:00.0", ""},
      {"00000000:001:00.0", ""},
      {"0000000g:01:00.0", ""},
      {"00000000:01:00.0\n", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ostrel::sysfs_bus_id(c.nvml), c.sysfs) << '"' << c.nvml << '"';
}

// The driver's power file as drivers write it, with the status line in its place.
std::string driver_power(const std::string &status_line) {
  return status_line + "\nVideo Memory:               Active\n\nGPU Hardware Support:\n"
                       " Video Memory Self Refresh: Supported\n Video Memory Off:          "
                       "Supported\n";
}

TEST(RuntimePm, RuntimeD3StatusLineFoundByItsKey) {
  const struct {
    std::string text;
    bool enabled;
  } cases[] = {
      {driver_power("Runtime D3 status:          Enabled (fine-grained)"), true},
      {driver_power("Runtime D3 status:          Enabled (coarse-grained)"), true},
      {driver_power("Runtime D3 status:          Disabled by default"), false},
      {driver_power("Runtime D3 status:          Not supported"), false},
      {driver_power("Runtime D3 status:"), false},
      // Lines before it, as newer drivers add: still found.
      {"Platform Power Mode:        Balanced\n" +
           driver_power("Runtime D3 status:          Enabled (fine-grained)"),
       true},
      // Only the key counts: "Enabled" elsewhere is not the status.
      {"Video Memory Off:          Enabled\nRuntime D3 status:          Disabled by default\n",
       false},
      {"Video Memory: Enabled\n", false},
      {"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ostrel::runtime_d3_enabled(c.text), c.enabled) << c.text;
}

TEST(RuntimePm, RuntimeStatusWords) {
  const struct {
    const char *text;
    RuntimeStatus status;
  } cases[] = {
      {"active\n", RuntimeStatus::active},         {"suspended\n", RuntimeStatus::suspended},
      {"suspending\n", RuntimeStatus::suspending}, {"resuming\n", RuntimeStatus::resuming},
      {"active", RuntimeStatus::active},           {"error\n", RuntimeStatus::other},
      {"unsupported\n", RuntimeStatus::other},     {"", RuntimeStatus::other},
      {"activeX\n", RuntimeStatus::other},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ostrel::parse_runtime_status(c.text), c.status) << '"' << c.text << '"';
}

// A tree standing for /sys/bus/pci/devices and /proc/driver/nvidia/gpus, removed afterwards.
class RuntimePmTree : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel-rtpm-" + std::to_string(getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void gpu(const std::string &id, const std::string &d3, const char *control,
           const char *status = "active\n") {
    if (!d3.empty())
      write(root_ / "proc/driver/nvidia/gpus" / id / "power",
            driver_power("Runtime D3 status:          " + d3));
    const fs::path power = root_ / "sys/bus/pci/devices" / id / "power";
    if (control)
      write(power / "control", control);
    write(power / "runtime_status", status);
  }

  fs::path root_;
};

TEST_F(RuntimePmTree, SleepableGpusNeedRuntimeD3AndControlAuto) {
  gpu("0000:01:00.0", "Enabled (fine-grained)", "auto\n");
  gpu("0000:02:00.0", "Enabled (fine-grained)", "on\n"); // kept on by the user
  gpu("0000:03:00.0", "Disabled by default", "auto\n");  // a desktop board
  gpu("0000:04:00.0", "Enabled (coarse-grained)", "auto\n");
  gpu("0000:05:00.0", "Enabled (fine-grained)", nullptr); // no control file
  gpu("0000:06:00.0", "", "auto\n");                      // not the NVIDIA driver's
  const ostrel::RuntimePm pm(root_.string());
  EXPECT_EQ(pm.sleepable_gpus(), (std::vector<std::string>{"0000:01:00.0", "0000:04:00.0"}));
}

TEST_F(RuntimePmTree, NoDriverNoSleepableGpu) {
  EXPECT_TRUE(ostrel::RuntimePm(root_.string()).sleepable_gpus().empty());
  EXPECT_TRUE(ostrel::RuntimePm(root_.string() + "/").sleepable_gpus().empty());
}

TEST_F(RuntimePmTree, StatusReadFromTheDevicesRuntimeStatusFile) {
  gpu("0000:01:00.0", "Enabled (fine-grained)", "auto\n", "suspended\n");
  const ostrel::RuntimePm pm(root_.string());
  const std::string file = pm.status_file("0000:01:00.0");
  EXPECT_EQ(file, (root_ / "sys/bus/pci/devices/0000:01:00.0/power/runtime_status").string());
  EXPECT_EQ(ostrel::read_runtime_status(file), RuntimeStatus::suspended);
  write(file, "active\n");
  EXPECT_EQ(ostrel::read_runtime_status(file), RuntimeStatus::active);
  EXPECT_EQ(ostrel::read_runtime_status(pm.status_file("0000:09:00.0")), RuntimeStatus::other);
}

// What a status that is none of the four states holds, for the warning that names it; nothing
// is said of a state.
TEST_F(RuntimePmTree, AStatusNotAStateSaysWhatWasFound) {
  gpu("0000:01:00.0", "Enabled (fine-grained)", "auto\n");
  const ostrel::RuntimePm pm(root_.string());
  const std::string file = pm.status_file("0000:01:00.0");
  const struct {
    const char *name;
    std::function<void()> make;
    RuntimeStatus status;
    std::string what;
  } cases[] = {
      {"a state", [&] { write(file, "suspending\n"); }, RuntimeStatus::suspending, "untouched"},
      {"error", [&] { write(file, "error\n"); }, RuntimeStatus::other, "reads \"error\""},
      {"unsupported", [&] { write(file, "unsupported\n"); }, RuntimeStatus::other,
       "reads \"unsupported\""},
      {"a line break inside", [&] { write(file, "act\nive\n"); }, RuntimeStatus::other,
       "reads \"act?ive\""},
      {"empty", [&] { write(file, ""); }, RuntimeStatus::other, "is empty"},
      {"gone", [&] { fs::remove_all(file); }, RuntimeStatus::other,
       "cannot be read (No such file or directory)"},
      {"a folder", [&] { fs::create_directories(file); }, RuntimeStatus::other,
       "cannot be read (Is a directory)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    std::string what = "untouched";
    EXPECT_EQ(ostrel::read_runtime_status(file, &what), c.status);
    EXPECT_EQ(what, c.what);
    EXPECT_EQ(ostrel::read_runtime_status(file), c.status);
  }
}

TEST(RuntimePm, TheViewersTreeIsTheMachinesOwn) {
  EXPECT_EQ(ostrel::RuntimePm().status_file("0000:01:00.0"),
            "/sys/bus/pci/devices/0000:01:00.0/power/runtime_status");
}

} // namespace
