// Whether every panel is on the screen: the window is sized for its GPUs alone (its geometry is
// fixed), so a tall stack of panels can open taller than the screen, with the lowest panels, the
// first selected GPUs, below its edge. This says so once, and how to see them all. Pure text;
// the screen's height comes from the window seam.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct ScreenFit {
  int window_h = 0;       // the window's logical pixels
  int screen_h = 0;       // the screen's own pixels; 0: not known
  int per_gpu_height = 0; // logical pixels, one panel
  double scale = 1.0;     // BASE_SCALE
  std::vector<int> gpus;  // the panels' GPU indices, lowest panel first
  int display_scale = 1;  // the desktop's scale: each logical pixel is N x N on the screen
};

// The WARNING's text when the window is taller than the screen; nothing when it fits, when the
// screen's height is not known, or when there are no panels.
std::optional<std::string> screen_fit_warning(const ScreenFit &fit);

// The GPU indices as a --gpus selection, ascending runs written as ranges: "0-3", "0,2,4".
std::string selection_text(const std::vector<int> &gpus);

} // namespace ostrel
