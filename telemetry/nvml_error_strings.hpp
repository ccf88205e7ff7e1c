// The texts the real NVML library gives for its return codes (NVIDIA's own table, as mirrored
// by DCGM). Shared by the loader, for when the library is not loaded or gives nothing back, and
// by the test simulator, which answers nvmlErrorString from it.
#pragma once

#include "telemetry/nvml_api.hpp"

namespace ostrel {

// The library's text for `code`; codes it does not list give "Unknown Error", as DCGM's wrapper
// does.
inline const char *nvml_known_error_text(nvmlReturn_t code) noexcept {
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

} // namespace ostrel
