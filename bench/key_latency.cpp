// Key-to-pixels latency of the running viewer: under a private Xvfb on the NVML simulator, it
// presses `h` (the help overlay) through XTest again and again and measures from the key event
// to the moment the overlay's pixels have changed, read back with XGetImage. Prints min, median,
// p90 and p99 for 1 and 16 GPUs, with the simulator answering at once and with a driver's call
// costs. A benchmark, not a test: nothing here passes or fails on a time.
//
// Usage: key_latency [presses per configuration, default 200] [viewer program, default the
// built one; for before-and-after figures]
// Before Xlib, whose macros (None, Bool...) collide with GoogleTest's names.
#include "e2e.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void pause_s(double s) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// Constant readings, so that only the overlay can change the pixels watched.
std::string scenario(int gpus, bool driver_costs) {
  std::string s = "{";
  if (driver_costs)
    s += "\"call_cost_us\": \"driver\", ";
  s += "\"gpus\": [";
  for (int i = 0; i < gpus; ++i) {
    if (i)
      s += ",";
    s += "{\"name\": \"GPU " + std::to_string(i) +
         "\", \"utilization_gpu\": 40, \"utilization_memory\": 20, \"temperature_c\": 60,"
         " \"power_usage_mw\": 150000, \"fan_speed_pct\": 45, \"memory_used_bytes\": 4294967296,"
         " \"memory_total_bytes\": 25769803776, \"enforced_power_limit_mw\": 300000,"
         " \"slowdown_temp_c\": 90}";
  }
  return s + "]}";
}

// The start of the first help line (baseline 40 pixels below the top at scale 1), as raw
// image bytes: small and compared with memcmp, so that watching costs little next to what is
// watched.
std::vector<char> strip(Display *d, e2e::WindowId win) {
  constexpr int X = 10, Y = 25, W = 180, H = 16;
  std::vector<char> bytes;
  XImage *img = XGetImage(d, win, X, Y, W, H, AllPlanes, ZPixmap);
  if (!img)
    return bytes;
  bytes.assign(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * H);
  XDestroyImage(img);
  return bytes;
}

double percentile(const std::vector<double> &sorted, double p) {
  const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

struct Config {
  int gpus;
  bool driver;
};

bool measure(const Config &c, int presses, const std::string &program) {
  e2e::RunOptions opts = e2e::run_options({}, scenario(c.gpus, c.driver));
  opts.program = program;
  auto viewer = e2e::Viewer::start(opts);
  const e2e::WindowId win = viewer->wait_for_window();
  if (!win) {
    std::fprintf(stderr, "key_latency: no window for %d GPU(s)\n", c.gpus);
    return false;
  }
  Display *d = e2e::x_connection();
  // The frame-rate text changes on its own; take it off the screen first.
  viewer->press_key(XK_f);
  pause_s(0.3);
  if (!e2e::focus(win))
    return false;
  const KeyCode key = XKeysymToKeycode(d, XK_h);
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> gap(0.03, 0.08); // presses at every phase of a pass
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(presses));
  for (int i = 0; i < presses; ++i) {
    const std::vector<char> before = strip(d, win);
    const double t0 = now_s();
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XFlush(d);
    double t1 = 0;
    while (true) {
      if (strip(d, win) != before) {
        t1 = now_s();
        break;
      }
      if (now_s() - t0 > 2.0)
        break;
      pause_s(0.00005);
    }
    if (t1 == 0) {
      std::fprintf(stderr, "key_latency: press %d changed nothing within 2 s\n", i);
      return false;
    }
    ms.push_back((t1 - t0) * 1000.0);
    pause_s(gap(rng));
  }
  viewer->press_key(XK_q);
  viewer->wait_exit();
  std::sort(ms.begin(), ms.end());
  std::printf("%5d  %-9s  %7.2f  %7.2f  %7.2f  %7.2f\n", c.gpus, c.driver ? "driver" : "instant",
              ms.front(), percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99));
  std::fflush(stdout);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  const int presses = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  const std::string program = argc > 2 ? argv[2] : "";
  std::printf("key h to changed pixels, %d presses each, milliseconds\n", presses);
  std::printf(" GPUs  NVML cost      min   median      p90      p99\n");
  bool ok = true;
  for (const Config c : {Config{1, false}, Config{1, true}, Config{16, false}, Config{16, true}})
    ok = measure(c, presses, program) && ok;
  return ok ? 0 : 1;
}
