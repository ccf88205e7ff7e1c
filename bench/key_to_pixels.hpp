// Key-to-pixels timing of the running viewer, for the benchmarks that drive it under the
// end-to-end harness's Xvfb (key_latency, laptop_power): `h` pressed through XTest, and the time
// from the key event until the help overlay's first pixels have changed, read back with
// XGetImage.
#pragma once

#include <random>
#include <vector>

#include "e2e.hpp"

namespace bench {

// Sleeps `s` seconds.
void pause_s(double s);

// Presses `h` in `win` `presses` times, each after a random gap of `min_gap_s` to `max_gap_s`
// so that presses land at every phase of the viewer's wait, and gives the milliseconds from
// each key event to changed pixels. A press that changes nothing within 2 s is left out; an even
// number of presses leaves the overlay as it was.
std::vector<double> key_to_pixels(e2e::WindowId win, int presses, std::mt19937 &rng,
                                  double min_gap_s, double max_gap_s, int display_scale = 1);

// The value below which a share `p` (0 to 1) of `sorted` lies, the nearest one.
double percentile(const std::vector<double> &sorted, double p);

} // namespace bench
