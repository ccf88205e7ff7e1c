// A simulated hour of a laptop whose GPU is used 10 minutes in the hour, with the viewer open
// throughout: how much of the idle time the GPU could sleep, how many NVML calls the viewer made
// while the GPU had nothing to do, and how often it woke the GPU itself.
//
// The viewer's own scheduler runs here, pass by pass: idle(), the power watch, the readers and
// the sysfs reads (from a temporary tree), on a simulated clock, so an hour takes seconds. Its
// NVML is an in-process table whose every call takes a power reference on the GPU of a model of
// the driver, run by the simulator's own rules (tools/nvml-sim/power_cycle.hpp, which
// nvml-sim-driver runs; README.md there, "Power model"): idleness checked every 5 s; at a check
// a GPU held now (another program on it, a display, an open session where the session holds it)
// counts 0 idle checks, one used since the last check (a call, a session closed) counts 1, any
// other one more; at 2 it goes suspending, and suspended 200 ms later; a call on a GPU that is
// off waits 1.5 s while it powers on. Time moves only by the
// viewer's own sleeps (at most 5 ms) and by the waits in NVML calls, so the timing is the
// driver's and the viewer's, not this machine's. Which CPU the viewer spends in each state is
// measured on the real program: bench/laptop_power.cpp.
//
// "Today" is the same viewer with the power watch off: on a GPU that cannot sleep the idle pass
// is call for call the one before the watch existed.
//
// Usage: laptop_hour [minutes, default 60]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "base/log.hpp"
#include "scheduler/idle.hpp"
#include "scheduler/power_watch.hpp"
#include "telemetry/nvml_loader.hpp"
#include "telemetry/nvml_reader.hpp"
#include "tools/nvml-sim/power_cycle.hpp"

namespace {

namespace fs = std::filesystem;

// ---- Simulated time ------------------------------------------------------------------------

double g_now = 0.0;
constexpr double WALL_OFFSET = 1.7e9;
constexpr double PASS_COST = 20e-6; // what an idle pass costs besides its sleep, about

// ---- The driver model ----------------------------------------------------------------------

struct Use {
  double from, to; // another program on the GPU, seconds
};

using nvml_sim::power::PowerCycle;
using nvml_sim::power::Status;
using nvml_sim::power::status_name;

struct Model {
  // Settings.
  bool session_holds = false;
  bool drives_display = false;
  std::vector<Use> uses;
  std::string status_file;

  // State: the driver's own rules, in seconds; the first check 5 s after the start.
  PowerCycle<double> cycle{{.check = 5.0, .suspending = 0.2, .resume = 1.5}, 0.0};
  double status_since = 0.0;
  bool used = false; // since the last check: a call, a session closed, another program
  bool session_open = false;
  std::vector<std::pair<double, Status>> timeline{{0.0, Status::Active}};

  // Counts.
  long calls_while_idle = 0;
  long wakes_by_calls = 0;

  Status status() const { return cycle.status(); }
  bool in_use(double t) const {
    for (const Use &u : uses)
      if (t >= u.from && t < u.to)
        return true;
    return false;
  }
  bool held(double t) const {
    return in_use(t) || (session_holds && session_open) || drives_display;
  }

  // The cycle's status from t on, in the timeline and the status file.
  void note(double t) {
    status_since = t;
    timeline.emplace_back(t, status());
    // As the kernel would: the file always holds a whole word.
    const std::string tmp = status_file + ".tmp";
    std::ofstream(tmp) << status_name(status()) << "\n";
    fs::rename(tmp, status_file);
  }
  void resume(double t) {
    cycle.resume(t);
    note(t);
  }

  // Everything due up to t, in order.
  void advance_to(double t) {
    for (;;) {
      // The next event: a check, the end of a transition, another program starting.
      double next = status() == Status::Suspended ? 1e18 : cycle.due();
      if (status() == Status::Suspended)
        for (const Use &u : uses)
          if (u.from > status_since && u.from < next)
            next = u.from;
      if (next > t)
        return;
      switch (status()) {
      case Status::Suspended: // another program
        resume(next);
        break;
      case Status::Suspending:
        cycle.suspended(next);
        note(next);
        if (held(next)) // something came while it went off
          resume(next);
        break;
      case Status::Resuming:
        cycle.resumed(next);
        note(next);
        break;
      case Status::Active:
        if (cycle.check(next, held(next), used)) {
          cycle.suspend(next);
          note(next);
        }
        used = false;
        break;
      }
    }
  }

  // A call takes a power reference: it uses the GPU, and on a GPU that is off or going off it
  // waits until the GPU is on again (the caller's time moves on).
  void call(double &now) {
    advance_to(now);
    if (!in_use(now))
      ++calls_while_idle;
    used = true;
    if (status() == Status::Suspended) {
      ++wakes_by_calls;
      resume(now);
    } else if (status() == Status::Suspending) {
      ++wakes_by_calls;
      now = cycle.due(); // it finishes going off first
      advance_to(now);
      if (status() == Status::Suspended)
        resume(now);
    }
    if (status() == Status::Resuming) {
      now = cycle.due();
      advance_to(now);
    }
  }

  // Another program's use since the last check counts, like a call.
  void note_period(double now) {
    if (in_use(now))
      used = true;
  }
};

Model g_model;

// ---- NVML as the viewer sees it ------------------------------------------------------------

nvmlDevice_t device() {
  static char slot;
  return reinterpret_cast<nvmlDevice_t>(&slot);
}

nvmlReturn_t touch() {
  g_model.call(g_now);
  return g_model.session_open ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}
template <typename... A> nvmlReturn_t touch_dev(nvmlDevice_t d, A...) {
  const nvmlReturn_t rc = touch();
  return rc == NVML_SUCCESS && d != device() ? NVML_ERROR_INVALID_ARGUMENT : rc;
}

nvmlReturn_t sim_init() {
  g_model.session_open = true;
  return touch();
}
nvmlReturn_t sim_shutdown() {
  g_model.advance_to(g_now);
  g_model.session_open = false;
  g_model.used = true; // a use of the GPU, though it waits for none
  return NVML_SUCCESS;
}
const char *sim_error_string(nvmlReturn_t) {
  return "simulated";
}
nvmlReturn_t sim_count(unsigned *n) {
  *n = 1;
  return touch();
}
nvmlReturn_t sim_handle(unsigned, nvmlDevice_t *d) {
  *d = device();
  return touch();
}
nvmlReturn_t sim_name(nvmlDevice_t d, char *buf, unsigned size) {
  std::snprintf(buf, size, "Laptop GPU");
  return touch_dev(d);
}
nvmlReturn_t sim_limit(nvmlDevice_t d, unsigned *mw) {
  *mw = 80000;
  return touch_dev(d);
}
nvmlReturn_t sim_threshold(nvmlDevice_t d, int, unsigned *c) {
  *c = 87;
  return touch_dev(d);
}
nvmlReturn_t sim_memory(nvmlDevice_t d, nvmlMemory_t *m) {
  *m = {8ull << 30, 7ull << 30, 1ull << 30};
  return touch_dev(d);
}
nvmlReturn_t sim_utilization(nvmlDevice_t d, nvmlUtilization_t *u) {
  const nvmlReturn_t rc = touch_dev(d);
  const bool used = g_model.in_use(g_now);
  *u = {used ? 60u : 0u, used ? 25u : 0u};
  return rc;
}
nvmlReturn_t sim_temperature(nvmlDevice_t d, int, unsigned *c) {
  *c = 45;
  return touch_dev(d);
}
nvmlReturn_t sim_power(nvmlDevice_t d, unsigned *mw) {
  *mw = 9000;
  return touch_dev(d);
}
nvmlReturn_t sim_fan(nvmlDevice_t d, unsigned *) {
  touch_dev(d);
  return NVML_ERROR_NOT_SUPPORTED; // a laptop's fan is not the GPU's
}
nvmlReturn_t sim_pci(nvmlDevice_t d, nvmlPciInfo_t *p) {
  *p = nvmlPciInfo_t{};
  std::snprintf(p->busId, sizeof p->busId, "00000000:01:00.0");
  return touch_dev(d);
}
nvmlReturn_t sim_by_bus_id(const char *, nvmlDevice_t *d) {
  *d = device();
  return touch();
}

// ---- One simulated run ---------------------------------------------------------------------

double sim_monotonic() {
  return g_now;
}
double sim_wall() {
  return WALL_OFFSET + g_now;
}
void sim_sleep(double s) {
  g_model.advance_to(g_now + s);
  g_now += s;
  g_model.note_period(g_now);
}

int g_closes = 0;
void count_log(std::string_view line) {
  if (line.find(": NVML closed so that") != std::string_view::npos)
    ++g_closes;
}

struct Result {
  double idle_s = 0, asleep_s = 0;
  long calls_while_idle = 0, wakes_by_calls = 0;
  int closes = 0;
};

Result run(const fs::path &tree, double hour_s, const std::vector<Use> &uses, bool watch,
           bool session_holds, bool drives_display) {
  const std::string id = "0000:01:00.0";
  const fs::path power = tree / "sys/bus/pci/devices" / id / "power";
  fs::create_directories(power);
  fs::create_directories(tree / "proc/driver/nvidia/gpus" / id);
  std::ofstream(tree / "proc/driver/nvidia/gpus" / id / "power")
      << "Runtime D3 status:          Enabled (fine-grained)\n";
  std::ofstream(power / "control") << "auto\n";

  g_now = 0.0;
  g_model = Model{};
  g_model.session_holds = session_holds;
  g_model.drives_display = drives_display;
  g_model.uses = uses;
  g_model.status_file = (power / "runtime_status").string();
  g_model.note(0.0);
  g_closes = 0;

  ostrel::g_clocks = {sim_monotonic, sim_wall, sim_sleep};
  ostrel::reset_state();
  ostrel::NVMLManager::_inited = false;
  ostrel::nvml_install_for_testing(ostrel::NvmlApi{
      .init = sim_init,
      .shutdown = sim_shutdown,
      .error_string = sim_error_string,
      .device_get_count = sim_count,
      .device_get_handle_by_index = sim_handle,
      .device_get_name = sim_name,
      .device_get_enforced_power_limit = sim_limit,
      .device_get_power_management_limit = sim_limit,
      .device_get_temperature_threshold = sim_threshold,
      .device_get_memory_info = sim_memory,
      .device_get_utilization_rates = sim_utilization,
      .device_get_temperature = sim_temperature,
      .device_get_power_usage = sim_power,
      .device_get_fan_speed = sim_fan,
      .device_get_pci_info = sim_pci,
      .device_get_handle_by_pci_bus_id = sim_by_bus_id,
  });
  ostrel::set_log_sink(count_log);

  // Start-up as the viewer makes it.
  std::string error;
  ostrel::NVMLManager::init(error);
  ostrel::RunState &st = ostrel::g_state;
  ostrel::NVMLReader reader(0);
  const ostrel::GPUSample first = reader.init();
  st.gpu_readers.push_back(reader);
  st.gpu_samples.push_back(first);
  st._prev_for_redraw.push_back(first);
  st._drawn_read_at.push_back(reader.read_at);
  if (watch) {
    st.power.pm = ostrel::RuntimePm(tree.string());
    ostrel::power_watch_setup();
    if (!st.power.on) {
      std::fprintf(stderr, "laptop_hour: the power watch did not turn on\n");
      std::exit(1);
    }
  }
  while (g_now < hour_s) {
    ostrel::idle();
    sim_sleep(PASS_COST);
  }
  ostrel::NVMLManager::close_quietly();
  ostrel::set_log_sink(nullptr);

  Result r;
  r.calls_while_idle = g_model.calls_while_idle;
  r.wakes_by_calls = g_model.wakes_by_calls;
  r.closes = g_closes;
  // Idle time and the part of it the GPU was off, 10 ms at a time.
  const auto &tl = g_model.timeline;
  size_t k = 0;
  constexpr double STEP = 0.01;
  for (double t = STEP / 2; t < hour_s; t += STEP) {
    while (k + 1 < tl.size() && tl[k + 1].first <= t)
      ++k;
    if (g_model.in_use(t))
      continue;
    r.idle_s += STEP;
    if (tl[k].second == Status::Suspended)
      r.asleep_s += STEP;
  }
  return r;
}

} // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: laptop_hour [minutes]\n");
    return 2;
  }
  const double hour_s = minutes * 60.0;
  // Ten minutes in the hour, in four sittings of two and a half minutes.
  std::vector<Use> uses;
  for (const double at : {5.0, 20.0, 35.0, 50.0})
    uses.push_back({at * hour_s / 60.0, (at + 2.5) * hour_s / 60.0});

  const fs::path tree =
      fs::temp_directory_path() / ("ostrel-laptop-hour-" + std::to_string(getpid()));
  std::printf("A simulated %g min, the GPU used by another program %g min of it "
              "(4 x %g min).\n\n",
              minutes, 4 * 2.5 * minutes / 60.0, 2.5 * minutes / 60.0);
  std::printf("| GPU | an open session holds it | viewer | idle time asleep | NVML calls "
              "while idle | GPU woken by the viewer | NVML closed |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|\n");
  struct Variant {
    const char *gpu;
    bool holds, display;
  };
  for (const Variant v : {Variant{"laptop", false, false}, Variant{"laptop", true, false},
                          Variant{"drives a display", false, true}}) {
    for (const bool watch : {false, true}) {
      fs::remove_all(tree);
      const Result r = run(tree, hour_s, uses, watch, v.holds, v.display);
      std::printf("| %s | %s | %s | %.1f %% (%.0f of %.0f s) | %ld | %ld | %d |\n", v.gpu,
                  v.holds ? "yes" : "no", watch ? "new" : "today", 100.0 * r.asleep_s / r.idle_s,
                  r.asleep_s, r.idle_s, r.calls_while_idle, r.wakes_by_calls, r.closes);
      std::fflush(stdout);
    }
  }
  fs::remove_all(tree);
  return 0;
}
