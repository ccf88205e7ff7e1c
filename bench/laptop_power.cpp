// The running viewer on a laptop's GPU, played by the simulator's driver model
// (nvml-sim-driver) under a private Xvfb: the viewer's CPU and NVML calls in each state, and how
// long after another program wakes the GPU the first reading comes. A benchmark, not a test.
//
// New viewer: busy (another program at 60 %) for the first part, then idle; measured while busy
// (live), while let go but not yet off, and while the GPU sleeps. Today: the same laptop with
// the viewer as it was (a given program, or the built one on a GPU that cannot sleep, where the
// idle pass is call for call the old one), measured while the GPU is idle and stays on because of
// it. Mesa's software renderer runs inside the viewer's process here, so drawing counts as the
// viewer's CPU.
//
// Usage: laptop_power [seconds per state, default 30] [viewer program for today]
//        laptop_power hour [minutes, default 60] [viewer program for today]
// The second runs the new viewer and today's side by side, each on its own model, in real time
// for an hour in which another program uses the GPU 10 minutes (as bench/laptop_hour.cpp
// simulates it), and reports the share of the idle time the GPU slept and the NVML calls made
// while it was idle, from the traces.
// Runs as root: the viewer is given the model's files through a private mount namespace.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_model.hpp"
#include "e2e.hpp"

namespace {

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14)
      utime = std::stoull(f);
    if (i == 15)
      stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void pause_s(double s) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

struct Measured {
  double cpu_share = 0;   // CPU seconds per second
  double calls_per_s = 0; // NVML calls per second
};

// A stretch of a run: from when it began (monotonic time and CPU) to now.
struct Since {
  double t, cpu;
};
Since mark(const e2e::Viewer &v) {
  return {e2e::monotonic_now(), cpu_seconds(v.pid())};
}
Measured since(const e2e::Viewer &v, const e2e::DriverModel &m, Since from) {
  const Since to = mark(v);
  return {(to.cpu - from.cpu) / (to.t - from.t),
          static_cast<double>(m.calls_between(from.t, to.t).size()) / (to.t - from.t)};
}
Measured measure(const e2e::Viewer &v, const e2e::DriverModel &m, double seconds) {
  const Since from = mark(v);
  pause_s(seconds);
  return since(v, m, from);
}

std::string scenario(const std::string &clients, const std::string &gpu_extra = "") {
  return R"({"power_model": {"idle_check_s": 5, "resume_delay_ms": 1500, "clients": [)" + clients +
         R"(]}, "gpus": [{"name": "Laptop GPU", "pci_bus_id": "00000000:01:00.0",
         "temperature_c": 45, "power_usage_mw": 9000, "enforced_power_limit_mw": 80000,
         "slowdown_temp_c": 87, "fan_speed_pct": null, "memory_used_bytes": 536870912,
         "memory_total_bytes": 8589934592)" +
         gpu_extra + "}]}";
}

void row(const char *viewer, const char *state, const Measured &m) {
  std::printf("| %s | %s | %.2f %% | %.1f |\n", viewer, state, 100 * m.cpu_share, m.calls_per_s);
  std::fflush(stdout);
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
  pause_s(length);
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
  const std::string today = argc > 2 ? argv[2] : "";
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: laptop_power [seconds per state] [viewer program for today]\n");
    return 2;
  }
  std::printf(
      "| viewer | state | CPU (of one core) | NVML calls per second |\n|---|---|---:|---:|\n");

  {
    // Busy from the start for `seconds` + 5 s, then idle; another program again later, to time
    // the wake.
    const double busy_to = seconds + 5;
    char clients[256];
    std::snprintf(clients, sizeof clients,
                  R"({"gpu": 0, "from_s": 0, "to_s": %g, "utilization": 60, "memory_util": 25},
                     {"gpu": 0, "from_s": %g, "to_s": %g, "utilization": 70, "memory_util": 30})",
                  busy_to, busy_to + 30 + seconds, busy_to + 60 + seconds);
    e2e::DriverModel model(scenario(clients));
    if (!model.ready())
      give_up("the driver model did not start: " + model.log());
    auto v = e2e::Viewer::start(model.viewer_options());
    if (!v->wait_for_window())
      give_up("no window", v.get());
    pause_s(2);
    row("new", "GPU busy: live", measure(*v, model, seconds));
    if (!v->wait_for_log("NVML closed so that", seconds + 20))
      give_up("NVML never closed", v.get());
    const Since closed = mark(*v);
    if (!e2e::wait_until([&] { return model.first_change_to("suspended").has_value(); }, 30))
      give_up("the GPU never powered off", v.get());
    const double off = model.first_change_to("suspended")->t;
    row("new", "GPU idle, NVML let go, not yet off", since(*v, model, closed));
    pause_s(2);
    row("new", "GPU asleep", measure(*v, model, seconds));
    // The wake: from the GPU on again to the first reading.
    if (!e2e::wait_until([&] { return model.first_change_to("active", off).has_value(); },
                         seconds + 60))
      give_up("the GPU never woke", v.get());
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
    if (read)
      std::printf("\nFrom the GPU on again (another program) to the viewer's first reading: "
                  "%.0f ms.\n",
                  (*read - on) * 1000);
  }
  {
    e2e::DriverModel model(scenario("", today.empty() ? R"(, "runtime_d3": false)" : ""));
    if (!model.ready())
      give_up("the driver model did not start: " + model.log());
    e2e::RunOptions o = model.viewer_options();
    o.program = today;
    auto v = e2e::Viewer::start(o);
    if (!v->wait_for_window())
      give_up("no window", v.get());
    pause_s(2);
    row("today", "GPU idle: live, kept on", measure(*v, model, seconds));
    v->send_signal(SIGTERM);
    v->wait_exit(10);
  }
  return 0;
}
