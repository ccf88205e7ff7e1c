// The texts the real NVML library's nvmlErrorString gives for its return codes: every code
// NVIDIA's headers list, as the library of the same release gives it (drivers 535 and 550, the
// test in tests/nvidia/ holds them side by side). Shared by the loader, for when the library is
// not loaded or gives nothing back, and by the test simulator, which answers nvmlErrorString
// from it.
#pragma once

#include "telemetry/nvml_api.hpp"

namespace ostrel {

// The library's text for `code`; codes it does not list give "Unknown Error", as the library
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
  case 21:
    return "No data";
  case 22:
    return "vGPU ECC not supported";
  case 23:
    return "Insufficient Resources";
  case 24:
    return "Invalid Frequency";
  case 25:
    return "Argument version mismatch";
  case 26:
    return "Requested functionality has been deprecated";
  case 27:
    return "System is not in ready state";
  // Listed from CUDA 12.4's header on; driver 535 still reads them as "Unknown Error".
  case 28:
    return "No supported GPUs were found";
  case 29:
    return "Resource not in correct state to perform requested operation";
  default:
    return "Unknown Error";
  }
}

} // namespace ostrel
