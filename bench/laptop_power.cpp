// The running viewer on a laptop's GPU, played by the simulator's driver model
// (nvml-sim-driver) under a private Xvfb: in each state, the viewer's wake-ups (context switches,
// from /proc/PID/status), its CPU and its NVML calls, beside a bare process that only waits in
// ppoll with the period at which the viewer reads the runtime status while NVML is closed
// (bench/ppoll_wait.cpp), measured over the same spans; key-to-pixels latency while live and
// while asleep; and how long after another program wakes the GPU the first reading comes. A
// benchmark, not a test.
//
// Another program at 60 % for the first part (live), then idle: measured while let go but not
// yet off (paused), while the GPU sleeps (asleep), and while another program wakes it (waking,
// the model's 1.5 s resume, NVML still closed). Mesa's software renderer runs inside the viewer's
// process here, so drawing counts as the viewer's CPU.
//
// Usage: laptop_power [seconds per state, default 30] [another viewer program, run through the
//        same states after the built one, for before-and-after figures]
//        laptop_power hour [minutes, default 60] [viewer program for today]
// The second runs the new viewer and today's side by side, each on its own model, in real time
// for an hour in which another program uses the GPU 10 minutes (as bench/laptop_hour.cpp
// simulates it), and reports the share of the idle time the GPU slept and the NVML calls made
// while it was idle, from the traces.
// Runs as root: the viewer is given the model's files through a private mount namespace.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver_model.hpp"
#include "e2e.hpp"
#include "key_to_pixels.hpp"

// After the harness: Xlib's macros collide with GoogleTest's names.
#include <X11/keysym.h>

namespace {

// The period of the viewer's runtime-status reads while NVML is closed (scheduler/idle.hpp), and
// so the bare process's.
constexpr double STATUS_PERIOD_S = 0.2;

// Time a process has spent on a CPU so far, in seconds: the scheduler's own count, in
// nanoseconds (utime + stime come in 10 ms ticks, too coarse for a process that runs 20 ms in
// 10 s).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  in >> ns;
  return ns * 1e-9;
}

// Context switches of a process so far, voluntary and not: each one is the process leaving the
// CPU, so in a process that sleeps between its bits of work, about one per wake-up.
long switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

// The viewer and the bare ppoll process beside it, from a mark to now.
struct Measured {
  double seconds = 0;
  double wakeups = 0, cpu_share = 0, calls_per_s = 0; // the viewer, per second
  double bare_wakeups = 0, bare_cpu_share = 0;        // the bare process, per second
};

struct Mark {
  double t, cpu, bare_cpu;
  long sw, bare_sw;
};
Mark mark(const e2e::Viewer &v, const e2e::Viewer &bare) {
  return {e2e::monotonic_now(), cpu_seconds(v.pid()), cpu_seconds(bare.pid()), switches(v.pid()),
          switches(bare.pid())};
}
Measured since(const e2e::Viewer &v, const e2e::Viewer &bare, const e2e::DriverModel &m,
               Mark from) {
  const Mark to = mark(v, bare);
  const double s = to.t - from.t;
  return {s,
          static_cast<double>(to.sw - from.sw) / s,
          (to.cpu - from.cpu) / s,
          static_cast<double>(m.calls_between(from.t, to.t).size()) / s,
          static_cast<double>(to.bare_sw - from.bare_sw) / s,
          (to.bare_cpu - from.bare_cpu) / s};
}
Measured measure(const e2e::Viewer &v, const e2e::Viewer &bare, const e2e::DriverModel &m,
                 double seconds) {
  const Mark from = mark(v, bare);
  bench::pause_s(seconds);
  return since(v, bare, m, from);
}

void row(const std::string &viewer, const char *state, const Measured &m) {
  std::printf("| %s | %s | %.0f s | %.1f | %.3f %% | %.1f | %.1f | %.3f %% |\n", viewer.c_str(),
              state, m.seconds, m.wakeups, 100 * m.cpu_share, m.calls_per_s, m.bare_wakeups,
              100 * m.bare_cpu_share);
  std::fflush(stdout);
}

// ---- Key to pixels ---------------------------------------------------------------------------

void key_row(const std::string &viewer, const char *state, std::vector<double> ms, int presses) {
  if (ms.empty()) {
    std::printf("| %s | %s | no press changed the pixels |\n", viewer.c_str(), state);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("| %s | %s | %zu of %d | %.2f | %.2f | %.2f | %.2f |\n", viewer.c_str(), state,
              ms.size(), presses, ms.front(), bench::percentile(ms, 0.5),
              bench::percentile(ms, 0.9), ms.back());
  std::fflush(stdout);
}

std::string scenario(const std::string &clients, const std::string &gpu_extra = "") {
  return R"({"power_model": {"idle_check_s": 5, "resume_delay_ms": 1500, "clients": [)" + clients +
         R"(]}, "gpus": [{"name": "Laptop GPU", "pci_bus_id": "00000000:01:00.0",
         "temperature_c": 45, "power_usage_mw": 9000, "enforced_power_limit_mw": 80000,
         "slowdown_temp_c": 87, "fan_speed_pct": null, "memory_used_bytes": 536870912,
         "memory_total_bytes": 8589934592)" +
         gpu_extra + "}]}";
}

[[noreturn]] void give_up(const std::string &why, const e2e::Viewer *v = nullptr) {
  std::fprintf(stderr, "laptop_power: %s\n%s", why.c_str(), v ? v->log().c_str() : "");
  std::exit(1);
}

// ---- The hour ------------------------------------------------------------------------------

struct Span {
  double from, to;
};

double overlap(Span a, Span b) {
  return std::max(0.0, std::min(a.to, b.to) - std::max(a.from, b.from));
}

int hour(double minutes, const std::string &today) {
  const double length = minutes * 60;
  std::vector<Span> uses; // in the model's time
  std::string clients;
  for (const double at : {5.0, 20.0, 35.0, 50.0}) {
    const Span u{at * length / 60, (at + 2.5) * length / 60};
    uses.push_back(u);
    char c[160];
    std::snprintf(c, sizeof c,
                  R"(%s{"gpu": 0, "from_s": %g, "to_s": %g, "utilization": 60, "memory_util": 25})",
                  clients.empty() ? "" : ", ", u.from, u.to);
    clients += c;
  }
  struct Run {
    const char *name;
    std::unique_ptr<e2e::DriverModel> model;
    std::unique_ptr<e2e::Viewer> viewer;
  };
  Run runs[2] = {{"new", nullptr, nullptr}, {"today", nullptr, nullptr}};
  for (Run &r : runs) {
    r.model = std::make_unique<e2e::DriverModel>(scenario(clients));
    if (!r.model->ready())
      give_up("the driver model did not start: " + r.model->log());
    e2e::RunOptions o = r.model->viewer_options();
    if (&r == &runs[1])
      o.program = today;
    r.viewer = e2e::Viewer::start(o);
  }
  std::printf("%g min in real time, another program on the GPU %g min of it; each viewer on its "
              "own model.\n\n",
              minutes, 10 * minutes / 60);
  bench::pause_s(length);
  std::printf("| viewer | idle time asleep | NVML calls while idle | GPU woken by the viewer | "
              "NVML closed |\n|---|---:|---:|---:|---:|\n");
  for (Run &r : runs) {
    r.viewer->send_signal(SIGTERM);
    r.viewer->wait_exit(10);
    const auto changes = r.model->changes();
    // The driver's first check comes 5 s after its start, the clients' time origin.
    double origin = -1;
    for (const std::string &line : e2e::read_lines(r.model->model_trace))
      if (line.find(" power-check ") != std::string::npos) {
        origin = std::stod(line) - 5;
        break;
      }
    if (origin < 0)
      give_up("no idle check in the model's trace");
    // Idle spans: the hour less the uses.
    std::vector<Span> idle;
    double from = 0;
    for (const Span &u : uses) {
      idle.push_back({origin + from, origin + u.from});
      from = u.to;
    }
    idle.push_back({origin + from, origin + length});
    double idle_s = 0, asleep_s = 0;
    long calls = 0;
    for (const Span &i : idle) {
      idle_s += i.to - i.from;
      calls += static_cast<long>(r.model->calls_between(i.from, i.to).size());
    }
    int woken = 0;
    std::string status = "active";
    double since = origin;
    const auto close_span = [&](double until) {
      if (status == "suspended")
        for (const Span &i : idle)
          asleep_s += overlap({since, until}, i);
    };
    for (const e2e::DriverModel::Change &c : changes) {
      close_span(c.t);
      status = c.to;
      since = c.t;
      woken += c.to == "resuming" && c.reason == "nvml-call";
    }
    close_span(origin + length);
    const int closes = e2e::count_of(r.viewer->log(), ": NVML closed so that");
    std::printf("| %s | %.1f %% (%.0f of %.0f s) | %ld | %d | %d |\n", r.name,
                100 * asleep_s / idle_s, asleep_s, idle_s, calls, woken, closes);
  }
  return 0;
}

} // namespace

// One viewer (`program`; empty: the built one) through the states, on a model of its own, beside
// a bare ppoll process; prints its rows of the table and keeps its key latencies.
struct KeyFigures {
  std::vector<double> live, asleep;
};

KeyFigures states(const std::string &name, const std::string &program, double seconds, int presses,
                  std::vector<std::string> &wakes) {
  // Busy long enough for the live measurement and its key presses; then idle, and another
  // program again once the asleep measurement and its presses are over, to time the wake.
  const double busy_to = seconds + 20;
  const double wake_at = busy_to + seconds + 40;
  char clients[256];
  std::snprintf(clients, sizeof clients,
                R"({"gpu": 0, "from_s": 0, "to_s": %g, "utilization": 60, "memory_util": 25},
                   {"gpu": 0, "from_s": %g, "to_s": %g, "utilization": 70, "memory_util": 30})",
                busy_to, wake_at, wake_at + 30);
  e2e::DriverModel model(scenario(clients));
  if (!model.ready())
    give_up("the driver model did not start: " + model.log());
  e2e::RunOptions o = model.viewer_options();
  o.program = program;
  auto v = e2e::Viewer::start(o);
  e2e::RunOptions b;
  b.program = PPOLL_WAIT;
  b.args = {std::to_string(STATUS_PERIOD_S)};
  b.with_simulator = false;
  auto bare = e2e::Viewer::start(b);
  if (!v->wait_for_window())
    give_up("no window", v.get());
  // The frame-rate text changes on its own: off the screen, as for bench/key_latency.
  v->press_key(XK_f);
  std::mt19937 rng(42);
  KeyFigures keys;
  bench::pause_s(2);
  row(name, "live (GPU busy)", measure(*v, *bare, model, seconds));
  keys.live = bench::key_to_pixels(v->window(), presses, rng, 0.15, 0.45);
  if (!v->wait_for_log("NVML closed so that", busy_to + 20))
    give_up("NVML never closed", v.get());
  const Mark closed = mark(*v, *bare);
  if (!e2e::wait_until([&] { return model.first_change_to("suspended").has_value(); }, 30))
    give_up("the GPU never powered off", v.get());
  const double off = model.first_change_to("suspended")->t;
  row(name, "paused (NVML let go, GPU not yet off)", since(*v, *bare, model, closed));
  bench::pause_s(2);
  row(name, "asleep", measure(*v, *bare, model, seconds));
  keys.asleep = bench::key_to_pixels(v->window(), presses, rng, 0.15, 0.45);
  // Waking: from the GPU resuming for another program to NVML opened again.
  if (!e2e::wait_until([&] { return model.first_change_to("resuming", off).has_value(); },
                       seconds + 60))
    give_up("the GPU never woke", v.get());
  const Mark resuming = mark(*v, *bare);
  if (!v->wait_for_log("in use: NVML opened again", 10))
    give_up("NVML was not opened again", v.get());
  row(name, "waking (another program, NVML still closed)", since(*v, *bare, model, resuming));
  const double on = model.first_change_to("active", off)->t;
  std::optional<double> read;
  e2e::wait_until(
      [&] {
        for (const double t : model.calls("nvmlDeviceGetUtilizationRates"))
          if (t > on)
            return read = t, true;
        return false;
      },
      10);
  v->send_signal(SIGTERM);
  v->wait_exit(10);
  bare->send_signal(SIGTERM);
  bare->wait_exit(10);
  if (read) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: %.0f ms", name.c_str(), (*read - on) * 1000);
    wakes.push_back(line);
  }
  return keys;
}

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "hour") {
    const double minutes = argc > 2 ? std::atof(argv[2]) : 60.0;
    if (!(minutes > 0)) {
      std::fprintf(stderr, "usage: laptop_power hour [minutes] [viewer program for today]\n");
      return 2;
    }
    return hour(minutes, argc > 3 ? argv[3] : "");
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const std::string other = argc > 2 ? argv[2] : "";
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: laptop_power [seconds per state] [another viewer program]\n");
    return 2;
  }
  const int presses = 40;
  std::printf("| viewer | state | span | wake-ups per s | CPU (of one core) | NVML calls per s | "
              "bare ppoll (%g s): wake-ups per s | its CPU |\n"
              "|---|---|---:|---:|---:|---:|---:|---:|\n",
              STATUS_PERIOD_S);
  std::vector<std::pair<std::string, KeyFigures>> keys;
  std::vector<std::string> wakes;
  keys.emplace_back("new", states("new", "", seconds, presses, wakes));
  if (!other.empty())
    keys.emplace_back("before", states("before", other, seconds, presses, wakes));
  std::printf("\nKey h to changed pixels, milliseconds:\n\n| viewer | state | presses seen | min | "
              "median | p90 | max |\n|---|---|---:|---:|---:|---:|---:|\n");
  for (const auto &[name, k] : keys) {
    key_row(name, "live", k.live, presses);
    key_row(name, "asleep", k.asleep, presses);
  }
  std::printf("\nFrom the GPU on again (another program) to the viewer's first reading:\n");
  for (const std::string &w : wakes)
    std::printf("- %s\n", w.c_str());
  return 0;
}
