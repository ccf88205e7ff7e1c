// The keyboard callback: quit, overlays, extra rows, cursor and the smoothing weight. It flips
// run-time state only; the display, scheduler and reads pick the new values up from there.
#pragma once

#include <optional>
#include <string>

namespace ostrel {

void keyboard(unsigned char key, int x, int y);

// "off", or the weight with exactly two decimals.
std::string format_alpha(std::optional<double> alpha);

} // namespace ostrel
