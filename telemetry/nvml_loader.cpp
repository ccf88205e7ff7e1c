#include "telemetry/nvml_loader.hpp"

#include "telemetry/nvml_error_strings.hpp"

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
  return nvml_known_error_text(code);
}

} // namespace ostrel
