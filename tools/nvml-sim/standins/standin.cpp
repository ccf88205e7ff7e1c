// A small stand-in for libnvidia-ml.so.1 that is broken in one way, chosen when it is built, for
// the tests of the viewer's loader:
//   OSTREL_STANDIN_NO_INIT     exports every function but both init names;
//   OSTREL_STANDIN_UNRESOLVED  its init calls a function that no library defines;
//   OSTREL_STANDIN_DEPENDENCY  its init calls into a library of its own, which the tests
//                              do not put on the search path.
// Whatever loads it must refuse it at load time. Should a call get through anyway, it answers
// as a driver with one GPU would, so that the viewer would go on past the point it must not.

#include "telemetry/nvml_api.hpp"

#define STANDIN_EXPORT extern "C" [[gnu::visibility("default")]]

#if defined(OSTREL_STANDIN_UNRESOLVED)
extern "C" void ostrel_standin_absent(); // defined nowhere
#elif defined(OSTREL_STANDIN_DEPENDENCY)
extern "C" void ostrel_standin_dependency(); // in libostrel-standin-dependency.so
#endif

namespace {

nvmlDevice_st *const kDevice = reinterpret_cast<nvmlDevice_st *>(0x1000);

#if !defined(OSTREL_STANDIN_NO_INIT)
nvmlReturn_t init() {
#if defined(OSTREL_STANDIN_UNRESOLVED)
  ostrel_standin_absent();
#elif defined(OSTREL_STANDIN_DEPENDENCY)
  ostrel_standin_dependency();
#endif
  return NVML_SUCCESS;
}
#endif

nvmlReturn_t count(unsigned *n) {
  *n = 1;
  return NVML_SUCCESS;
}

nvmlReturn_t handle(unsigned index, nvmlDevice_t *device) {
  if (index != 0)
    return NVML_ERROR_INVALID_ARGUMENT;
  *device = kDevice;
  return NVML_SUCCESS;
}

} // namespace

#if !defined(OSTREL_STANDIN_NO_INIT)
STANDIN_EXPORT nvmlReturn_t nvmlInit_v2() {
  return init();
}
STANDIN_EXPORT nvmlReturn_t nvmlInit() {
  return init();
}
#endif

STANDIN_EXPORT nvmlReturn_t nvmlShutdown() {
  return NVML_SUCCESS;
}
STANDIN_EXPORT const char *nvmlErrorString(nvmlReturn_t) {
  return "Unknown Error";
}
STANDIN_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned *n) {
  return count(n);
}
STANDIN_EXPORT nvmlReturn_t nvmlDeviceGetCount(unsigned *n) {
  return count(n);
}
STANDIN_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t *device) {
  return handle(index, device);
}
STANDIN_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex(unsigned index, nvmlDevice_t *device) {
  return handle(index, device);
}
