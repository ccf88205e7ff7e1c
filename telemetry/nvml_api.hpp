// Our own declarations of the slice of the NVML C ABI that Ostrel uses, written from the
// library's public facts (symbol names, argument types, struct layouts, constants).
// No NVIDIA header is included or copied. Shared by the loader and the test simulator.
#pragma once

#include <cstddef>

extern "C" {

typedef int nvmlReturn_t; // a C enum on x86_64: 4 bytes
typedef struct nvmlDevice_st *nvmlDevice_t;

struct nvmlUtilization_t {
  unsigned int gpu;    // percent of the last sample period
  unsigned int memory; // percent of time memory was read or written
};

// The v1 record: total, free, used, in bytes. nvmlDeviceGetMemoryInfo_v2 is a different call
// with a different, versioned struct; it is not a drop-in replacement.
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// What nvmlDeviceGetPciInfo_v3 (and _v2) fill. busId has NVML's 8-digit domain,
// "00000000:01:00.0", where sysfs writes "0000:01:00.0". The plain nvmlDeviceGetPciInfo fills
// an older, different layout, so it is no fallback.
struct nvmlPciInfo_t {
  char busIdLegacy[16]; // NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId; // vendor id in the low 16 bits, device id in the high 16
  unsigned int pciSubSystemId;
  char busId[32]; // NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE
};

} // extern "C"

static_assert(sizeof(nvmlUtilization_t) == 8, "nvmlUtilization_t must match the C ABI");
static_assert(sizeof(nvmlMemory_t) == 24, "nvmlMemory_t (v1) must match the C ABI");
static_assert(offsetof(nvmlMemory_t, used) == 16, "nvmlMemory_t field order is total, free, used");
static_assert(sizeof(nvmlPciInfo_t) == 68, "nvmlPciInfo_t (v2/v3) must match the C ABI");
static_assert(offsetof(nvmlPciInfo_t, busId) == 36, "nvmlPciInfo_t ends with the 32-byte busId");

// Every NVML constant we use, in one list, so a test can hold each value against NVIDIA's own
// declarations. Each entry: type, name, value. The enums' types are in the comments.
#define OSTREL_NVML_CONSTANTS(X)                                                                   \
  X(nvmlReturn_t, NVML_SUCCESS, 0)                                                                 \
  X(nvmlReturn_t, NVML_ERROR_UNINITIALIZED, 1)                                                     \
  X(nvmlReturn_t, NVML_ERROR_INVALID_ARGUMENT, 2)                                                  \
  X(nvmlReturn_t, NVML_ERROR_NOT_SUPPORTED, 3)                                                     \
  X(nvmlReturn_t, NVML_ERROR_NO_PERMISSION, 4)                                                     \
  X(nvmlReturn_t, NVML_ERROR_NOT_FOUND, 6)                                                         \
  X(nvmlReturn_t, NVML_ERROR_INSUFFICIENT_SIZE, 7)                                                 \
  X(nvmlReturn_t, NVML_ERROR_INSUFFICIENT_POWER, 8)                                                \
  X(nvmlReturn_t, NVML_ERROR_DRIVER_NOT_LOADED, 9)                                                 \
  X(nvmlReturn_t, NVML_ERROR_TIMEOUT, 10)                                                          \
  X(nvmlReturn_t, NVML_ERROR_LIBRARY_NOT_FOUND, 12)                                                \
  X(nvmlReturn_t, NVML_ERROR_FUNCTION_NOT_FOUND, 13)                                               \
  X(nvmlReturn_t, NVML_ERROR_GPU_IS_LOST, 15)                                                      \
  X(nvmlReturn_t, NVML_ERROR_LIB_RM_VERSION_MISMATCH, 18)                                          \
  X(nvmlReturn_t, NVML_ERROR_UNKNOWN, 999)                                                         \
  /* nvmlTemperatureSensors_t */                                                                   \
  X(int, NVML_TEMPERATURE_GPU, 0)                                                                  \
  /* nvmlTemperatureThresholds_t */                                                                \
  X(int, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN, 1)                                                   \
  /* Current drivers write names of up to 96 bytes including the NUL; 64 can fail with */          \
  /* NVML_ERROR_INSUFFICIENT_SIZE on long names. */                                                \
  X(unsigned int, NVML_DEVICE_NAME_V2_BUFFER_SIZE, 96)

#define OSTREL_NVML_CONSTANT(type, name, value) inline constexpr type name = value;
OSTREL_NVML_CONSTANTS(OSTREL_NVML_CONSTANT)
#undef OSTREL_NVML_CONSTANT

// One list drives both the function table and the loader. Each entry: member name, the symbol
// to prefer, the symbol to fall back on (the same when there is no versioned export), and the
// C signature. The _v2 names below are the versioned exports of the real library.
#define OSTREL_NVML_FUNCTIONS(X)                                                                   \
  X(init, "nvmlInit_v2", "nvmlInit", nvmlReturn_t (*)(void))                                       \
  X(shutdown, "nvmlShutdown", "nvmlShutdown", nvmlReturn_t (*)(void))                              \
  X(error_string, "nvmlErrorString", "nvmlErrorString", const char *(*)(nvmlReturn_t))             \
  X(device_get_count, "nvmlDeviceGetCount_v2", "nvmlDeviceGetCount", nvmlReturn_t (*)(unsigned *)) \
  X(device_get_handle_by_index, "nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex",     \
    nvmlReturn_t (*)(unsigned, nvmlDevice_t *))                                                    \
  X(device_get_name, "nvmlDeviceGetName", "nvmlDeviceGetName",                                     \
    nvmlReturn_t (*)(nvmlDevice_t, char *, unsigned))                                              \
  X(device_get_enforced_power_limit, "nvmlDeviceGetEnforcedPowerLimit",                            \
    "nvmlDeviceGetEnforcedPowerLimit", nvmlReturn_t (*)(nvmlDevice_t, unsigned *))                 \
  X(device_get_power_management_limit, "nvmlDeviceGetPowerManagementLimit",                        \
    "nvmlDeviceGetPowerManagementLimit", nvmlReturn_t (*)(nvmlDevice_t, unsigned *))               \
  X(device_get_temperature_threshold, "nvmlDeviceGetTemperatureThreshold",                         \
    "nvmlDeviceGetTemperatureThreshold", nvmlReturn_t (*)(nvmlDevice_t, int, unsigned *))          \
  X(device_get_memory_info, "nvmlDeviceGetMemoryInfo", "nvmlDeviceGetMemoryInfo",                  \
    nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t *))                                                \
  X(device_get_utilization_rates, "nvmlDeviceGetUtilizationRates",                                 \
    "nvmlDeviceGetUtilizationRates", nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t *))          \
  X(device_get_temperature, "nvmlDeviceGetTemperature", "nvmlDeviceGetTemperature",                \
    nvmlReturn_t (*)(nvmlDevice_t, int, unsigned *))                                               \
  X(device_get_power_usage, "nvmlDeviceGetPowerUsage", "nvmlDeviceGetPowerUsage",                  \
    nvmlReturn_t (*)(nvmlDevice_t, unsigned *))                                                    \
  X(device_get_fan_speed, "nvmlDeviceGetFanSpeed", "nvmlDeviceGetFanSpeed",                        \
    nvmlReturn_t (*)(nvmlDevice_t, unsigned *))                                                    \
  X(device_get_pci_info, "nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2",                     \
    nvmlReturn_t (*)(nvmlDevice_t, nvmlPciInfo_t *))                                               \
  X(device_get_handle_by_pci_bus_id, "nvmlDeviceGetHandleByPciBusId_v2",                           \
    "nvmlDeviceGetHandleByPciBusId", nvmlReturn_t (*)(const char *, nvmlDevice_t *))
