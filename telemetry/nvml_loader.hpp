// NVML access layer: one table of function pointers, filled at run time from the driver's
// library loaded by its soname. Nothing links against NVML; a missing function is a null
// entry, and callers treat a null entry as a failed query.
#pragma once

#include <string>
#include <type_traits>

#include "telemetry/nvml_api.hpp"

namespace ostrel {

struct NvmlApi {
#define OSTREL_NVML_MEMBER(member, preferred, fallback, signature)                                 \
  std::type_identity_t<signature> member = nullptr;
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_MEMBER)
#undef OSTREL_NVML_MEMBER
};

// The soname only: never a relative or current-directory path, so the library comes from the
// dynamic linker's search path like any other system library.
inline constexpr const char *NVML_SONAME = "libnvidia-ml.so.1";

// The table in use. Empty until nvml_load succeeds.
const NvmlApi &nvml();

// Loads the library (once; later calls reuse it) and resolves every function, preferring the
// versioned exports. Fails, with the loader's own description, when the library cannot be
// opened or has no init function; any other missing function just stays null.
bool nvml_load(std::string &error);

// Replaces the table with an in-process stand-in (tests and benchmarks).
void nvml_install_for_testing(const NvmlApi &api);

// The library's text for a return code, or our own when the library cannot say.
std::string nvml_error_text(nvmlReturn_t code);

} // namespace ostrel
