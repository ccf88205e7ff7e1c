// The two clocks and the sleep, in seconds as doubles. Reached through one table so that the
// scheduler, the samples and the frame-rate meter can be driven by a test's own clocks.
#pragma once

namespace ostrel {

struct Clocks {
  double (*monotonic)();   // seconds on a clock that never goes back (CLOCK_MONOTONIC)
  double (*wall)();        // seconds since the Unix epoch: only what a sample says it was read
  void (*sleep)(double s); // sleeps the calling thread; at most s seconds
};

Clocks real_clocks();

// Constant-initialised, so that other static initialisers may read the clocks.
extern Clocks g_clocks;

double wall_clock_now(); // g_clocks.wall()

} // namespace ostrel
