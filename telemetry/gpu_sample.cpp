#include "telemetry/gpu_sample.hpp"

#include "app/state.hpp"

namespace ostrel {

double wall_clock_now() {
  return g_clocks.wall();
}

} // namespace ostrel
