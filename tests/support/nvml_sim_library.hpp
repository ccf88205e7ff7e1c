// The built NVML simulator loaded as the viewer loads a libnvidia-ml.so.1: dlopen by full path
// (NVML_SIM_PATH, which the test's CMake target defines), then the functions of
// telemetry/nvml_api.hpp under their preferred (versioned) names. For the simulator's own tests.
#pragma once

#include <dlfcn.h>
#include <time.h>

#include <type_traits>

#include "telemetry/nvml_api.hpp"

#ifndef NVML_SIM_PATH
#error "NVML_SIM_PATH must name the built simulator library"
#endif

namespace nvmlsim {

// The library, loaded once; nullptr when it cannot be (dlerror() says why).
inline void *library() {
  static void *handle = dlopen(NVML_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

struct Nvml {
#define OSTREL_TEST_SLOT(member, preferred, fallback, type) std::type_identity_t<type> member{};
  OSTREL_NVML_FUNCTIONS(OSTREL_TEST_SLOT)
#undef OSTREL_TEST_SLOT
};

// The preferred (versioned) symbols, as the viewer's loader picks them.
inline const Nvml &nvml() {
  static const Nvml table = [] {
    Nvml t;
#define OSTREL_TEST_LOOKUP(member, preferred, fallback, type)                                      \
  t.member = reinterpret_cast<type>(dlsym(library(), preferred));
    OSTREL_NVML_FUNCTIONS(OSTREL_TEST_LOOKUP)
#undef OSTREL_TEST_LOOKUP
    return t;
  }();
  return table;
}

// CLOCK_MONOTONIC in seconds, the clock of the simulator's traces and stall times.
inline double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace nvmlsim
