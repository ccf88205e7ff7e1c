#include "telemetry/nvml_loader.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace ostrel {

namespace {

NvmlApi g_api;
void *g_handle = nullptr;

template <typename Fn> Fn resolve(void *lib, const char *preferred, const char *fallback) {
  void *sym = dlsym(lib, preferred);
  if (!sym)
    sym = dlsym(lib, fallback);
  return reinterpret_cast<Fn>(sym);
}

// The real library's texts, for when it is not loaded or gives nothing back.
const char *fallback_error_text(nvmlReturn_t code) {
  switch (code) {
  case 0:
    return "Success";
  case 1:
    return "Uninitialized";
  case 2:
    return "Invalid Argument";
  case 3:
    return "Not Supported";
  case 4:
    return "Insufficient Permissions";
  case 5:
    return "Already Initialized";
  case 6:
    return "Not Found";
  case 7:
    return "Insufficient Size";
  case 8:
    return "Insufficient External Power";
  case 9:
    return "Driver Not Loaded";
  case 10:
    return "Timeout";
  case 11:
    return "Interrupt Request Issue";
  case 12:
    return "NVML Shared Library Not Found";
  case 13:
    return "Function Not Found";
  case 14:
    return "Corrupted infoROM";
  case 15:
    return "GPU is lost";
  case 16:
    return "GPU requires reset";
  case 17:
    return "GPU access blocked by the operating system";
  case 18:
    return "Driver/library version mismatch";
  case 19:
    return "In use by another client";
  case 20:
    return "Insufficient Memory";
  case 23:
    return "Insufficient Resources";
  default:
    return "Unknown Error";
  }
}

} // namespace

const NvmlApi &nvml() {
  return g_api;
}

bool nvml_load(std::string &error) {
  if (!g_handle) {
    dlerror();
    // RTLD_NOW finds a broken library here rather than at the first call; the library stays
    // loaded for the whole process, so no pointer in the table ever dangles.
    g_handle = dlopen(NVML_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!g_handle) {
      const char *why = dlerror();
      error = why ? why : "cannot load libnvidia-ml.so.1";
      return false;
    }
  }
  NvmlApi api;
#define OSTREL_NVML_RESOLVE(member, preferred, fallback, signature)                                \
  api.member = resolve<signature>(g_handle, preferred, fallback);
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_RESOLVE)
#undef OSTREL_NVML_RESOLVE
  if (!api.init) {
    error = std::string(NVML_SONAME) + ": undefined symbol: nvmlInit_v2 (and nvmlInit)";
    return false;
  }
  g_api = api;
  return true;
}

void nvml_install_for_testing(const NvmlApi &api) {
  g_api = api;
}

std::string nvml_error_text(nvmlReturn_t code) {
  if (g_api.error_string) {
    if (const char *text = g_api.error_string(code))
      return text;
  }
  return fallback_error_text(code);
}

} // namespace ostrel
