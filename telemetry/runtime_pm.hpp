// What the kernel says about a GPU's runtime power management (PCI-Express runtime D3): whether
// the driver may power the GPU off while it is idle, and whether it is off now. Everything here
// is read from sysfs and the driver's procfs, which answer from memory without waking the GPU;
// nothing here calls NVML. Never read the driver's "information" file or PCI config space:
// both wake the GPU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// power/runtime_status; `other` stands for "error", "unsupported", anything unknown and a file
// that cannot be read.
enum class RuntimeStatus { active, suspending, suspended, resuming, other };

// The sysfs name of a PCI device from NVML's bus id: "00000000:01:00.0" -> "0000:01:00.0" (a
// 4-digit domain unless it needs more, lower-case hex). Empty when the text is not a bus id.
std::string sysfs_bus_id(std::string_view nvml_bus_id);

// The value of the driver's "Runtime D3 status:" line says the driver may power the GPU off
// ("Enabled (fine-grained)", "Enabled (coarse-grained)"); false for "Disabled by default", "Not
// supported" and a text without the line. Found by its key: drivers add and move lines.
bool runtime_d3_enabled(std::string_view driver_power_text);

RuntimeStatus parse_runtime_status(std::string_view text);

// Reads the files under a root folder: "/" in the viewer; tests point it at a tree of their own.
class RuntimePm {
public:
  RuntimePm() : RuntimePm("/") {}
  explicit RuntimePm(std::string root);

  // The bus ids (sysfs form) of the GPUs the driver may power off: runtime D3 enabled in
  // /proc/driver/nvidia/gpus/<id>/power and /sys/bus/pci/devices/<id>/power/control "auto".
  // Empty on a machine without the NVIDIA driver. Asks the driver: call it rarely.
  std::vector<std::string> sleepable_gpus() const;

  // The path of /sys/bus/pci/devices/<id>/power/runtime_status, for read_runtime_status.
  std::string status_file(const std::string &bus_id) const;

private:
  std::string root_; // ends with '/'
};

// One small read of a runtime_status file into a buffer on the stack: cheap enough for every
// poll, and allocating nothing unless `what` is given and the status is `other`. The file is
// opened each time: sysfs answers afresh at every open. When the status is `other` and `what` is
// given, it gets what was found, for a log line (a string built then, which may allocate):
// `reads "error"`, `is empty`, or `cannot be read (No such file or directory)`.
RuntimeStatus read_runtime_status(const std::string &status_file, std::string *what = nullptr);

} // namespace ostrel
