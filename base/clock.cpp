#include "base/clock.hpp"

#include <time.h>

namespace ostrel {

namespace {

double clock_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double real_monotonic() {
  return clock_seconds(CLOCK_MONOTONIC);
}

double real_wall() {
  return clock_seconds(CLOCK_REALTIME);
}

void real_sleep(double s) {
  if (!(s > 0.0))
    return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  // A signal interrupts the sleep early, which is what we want: the next pass sees the flag.
  nanosleep(&ts, nullptr);
}

constexpr Clocks REAL_CLOCKS{real_monotonic, real_wall, real_sleep};

} // namespace

Clocks real_clocks() {
  return REAL_CLOCKS;
}

constinit Clocks g_clocks = REAL_CLOCKS;

double wall_clock_now() {
  return g_clocks.wall();
}

} // namespace ostrel
