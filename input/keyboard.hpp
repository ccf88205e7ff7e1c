// The keyboard callback: quit, overlays, extra rows, cursor and the smoothing weight. A quit key
// makes the close request; a display flag flips in the run-time state and asks for a redraw at
// once; a new smoothing weight is logged and used from the next poll on.
#pragma once

#include <optional>
#include <string>

namespace ostrel {

void keyboard(unsigned char key, int x, int y);

// "off", or the weight with exactly two decimals.
std::string format_alpha(std::optional<double> alpha);

} // namespace ostrel
