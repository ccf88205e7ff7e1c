// The desktop's scale: how many window pixels each pixel of the frame becomes (N), from the
// X resource Xft.dpi that desktops set for their scale (96 dpi is 1). The frame keeps its fixed
// geometry and is shown N times larger, so a HiDPI screen shows it at the size the desktop's
// other windows have. Pure: the resource's text and the screen's width come from the window
// seam.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The largest N considered, whatever the resource says: far beyond any screen.
inline constexpr int MAX_DISPLAY_SCALE = 64;

// Xft.dpi's text as a number of dots per inch: a finite positive decimal number, blanks around
// it allowed; nothing for anything else.
std::optional<double> parse_dpi(std::string_view text);

// The nearest whole number to dpi / 96, halves up, at least 1 and at most MAX_DISPLAY_SCALE.
int scale_for_dpi(double dpi);

struct DisplayScale {
  int scale = 1;
  // When the resource asked for more than 1: what came of it, for an INFO line (logged once the
  // magnification is known to work).
  std::optional<std::string> info;
  // Where N came from, for a warning should the magnification fail: "Xft.dpi 192".
  std::string source;
  // When the resource is not a positive number.
  std::optional<std::string> warning;
};

// N for a frame of `frame_w` x `frame_h` pixels, given Xft.dpi's text (nothing: no resource) and
// the screen's width (0: not known). N is lowered to the largest whose window is no wider than
// the screen and no side of which is longer than X's largest window (MAX_WINDOW_SIDE).
DisplayScale choose_display_scale(const std::optional<std::string> &xft_dpi, int frame_w,
                                  int frame_h, int screen_w);

} // namespace ostrel
