#include "key_to_pixels.hpp"

#include <algorithm>
#include <cstddef>

#include "base/clock.hpp"
#include "driver_model.hpp" // e2e::monotonic_now

// After the harness: Xlib's macros collide with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace bench {
namespace {

// The start of the help overlay's first line (baseline 40 pixels below the top at scale 1), as
// raw image bytes: small and compared with memcmp, so that watching costs little next to what
// is watched.
std::vector<char> strip(Display *d, e2e::WindowId win, int n) {
  // At display scale n the frame is shown n times larger.
  const int X = 10 * n, Y = 25 * n, W = 180 * n, H = 16 * n;
  std::vector<char> bytes;
  XImage *img = XGetImage(d, win, X, Y, W, H, AllPlanes, ZPixmap);
  if (!img)
    return bytes;
  bytes.assign(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * H);
  XDestroyImage(img);
  return bytes;
}

} // namespace

void pause_s(double s) {
  ostrel::real_clocks().sleep(s);
}

std::vector<double> key_to_pixels(e2e::WindowId win, int presses, std::mt19937 &rng,
                                  double min_gap_s, double max_gap_s, int display_scale) {
  Display *d = e2e::x_connection();
  std::vector<double> ms;
  if (!e2e::focus(win))
    return ms;
  const KeyCode key = XKeysymToKeycode(d, XK_h);
  std::uniform_real_distribution<double> gap(min_gap_s, max_gap_s);
  for (int i = 0; i < presses; ++i) {
    pause_s(gap(rng));
    const std::vector<char> before = strip(d, win, display_scale);
    const double t0 = e2e::monotonic_now();
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XFlush(d);
    while (e2e::monotonic_now() - t0 < 2.0) {
      if (strip(d, win, display_scale) != before) {
        ms.push_back((e2e::monotonic_now() - t0) * 1000.0);
        break;
      }
      pause_s(0.00005);
    }
  }
  return ms;
}

double percentile(const std::vector<double> &sorted, double p) {
  const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace bench
