// Key-to-pixels latency of the running viewer: under a private Xvfb on the NVML simulator, it
// presses `h` (the help overlay) through XTest again and again and measures from the key event
// to the moment the overlay's pixels have changed, read back with XGetImage. Prints min, median,
// p90 and p99 for 1 and 16 GPUs, with the simulator answering at once and with a driver's call
// costs. A benchmark, not a test: nothing here passes or fails on a time.
//
// Usage: key_latency [presses per configuration, default 200] [viewer program, default the
// built one; "" too; for before-and-after figures] [GPU counts, e.g. 1,4,8,16: those, with the
// simulator answering at once] [X resources for the runs, e.g. "Xft.dpi: 192"]
// Before Xlib, whose macros (None, Bool...) collide with GoogleTest's names.
#include "e2e.hpp"
#include "key_to_pixels.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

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

struct Config {
  int gpus;
  bool driver;
};

bool measure(const Config &c, int presses, const std::string &program, int display_scale) {
  e2e::RunOptions opts = e2e::run_options({}, scenario(c.gpus, c.driver));
  opts.program = program;
  auto viewer = e2e::Viewer::start(opts);
  const e2e::WindowId win = viewer->wait_for_window();
  if (!win) {
    std::fprintf(stderr, "key_latency: no window for %d GPU(s)\n", c.gpus);
    return false;
  }
  // The frame-rate text changes on its own; take it off the screen first.
  viewer->press_key(XK_f);
  bench::pause_s(0.3);
  std::mt19937 rng(42);
  // Presses at every phase of a pass.
  std::vector<double> ms = bench::key_to_pixels(win, presses, rng, 0.03, 0.08, display_scale);
  if (static_cast<int>(ms.size()) < presses) {
    std::fprintf(stderr, "key_latency: %d of %d presses changed nothing within 2 s\n",
                 presses - static_cast<int>(ms.size()), presses);
    return false;
  }
  viewer->press_key(XK_q);
  viewer->wait_exit();
  std::sort(ms.begin(), ms.end());
  std::printf("%5d  %-9s  %7.2f  %7.2f  %7.2f  %7.2f\n", c.gpus, c.driver ? "driver" : "instant",
              ms.front(), bench::percentile(ms, 0.5), bench::percentile(ms, 0.9),
              bench::percentile(ms, 0.99));
  std::fflush(stdout);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  const int presses = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  const std::string program = argc > 2 ? argv[2] : "";
  std::vector<Config> configs = {{1, false}, {1, true}, {16, false}, {16, true}};
  if (argc > 3) {
    configs.clear();
    const std::string counts = argv[3];
    for (std::size_t at = 0; at < counts.size();) {
      const std::size_t comma = std::min(counts.find(',', at), counts.size());
      configs.push_back({std::max(1, std::atoi(counts.substr(at, comma - at).c_str())), false});
      at = comma + 1;
    }
  }
  // The display scale the resources ask for, as the viewer rounds it: the strip watched grows.
  int display_scale = 1;
  if (argc > 4) {
    e2e::set_x_resources(argv[4]);
    if (const char *dpi = std::strstr(argv[4], "Xft.dpi:"))
      display_scale = std::max(1, static_cast<int>(std::atof(dpi + 8) / 96.0 + 0.5));
  }
  std::printf("key h to changed pixels, %d presses each, milliseconds\n", presses);
  std::printf(" GPUs  NVML cost      min   median      p90      p99\n");
  bool ok = true;
  for (const Config &c : configs)
    ok = measure(c, presses, program, display_scale) && ok;
  if (argc > 4)
    e2e::set_x_resources("");
  return ok ? 0 : 1;
}
