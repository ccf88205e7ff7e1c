// nvml-sim-driver: the driver's runtime power management for the simulator's GPUs, as a process
// of its own. It writes the sysfs and procfs files a monitor reads under a folder ROOT, shares
// the GPUs' power state with every process that loads the simulator through
// ROOT/nvml-sim-driver.state, and powers each GPU off and on as NVIDIA's driver does:
// idleness checked every idle_check_s, two idle checks in a row, suspending, suspended; a call,
// another program or (with session_holds_gpu) an open session wakes it, after a resume delay.
//
//   nvml-sim-driver --root ROOT --scenario FILE [--trace FILE]
//
// Prints "ready" once the files exist, then runs until SIGTERM or SIGINT. README.md, "Power
// model", has the files, the timing and the trace lines.

#include "power_cycle.hpp"
#include "power_state.hpp"
#include "scenario.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace nvml_sim::power;
using nvml_sim::GpuScript;
using nvml_sim::PowerModel;
using nvml_sim::RuntimeD3;
using nvml_sim::Scenario;

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerS = 1'000'000'000;
// How often runtime_suspended_time is rewritten while a GPU sleeps; the kernel's own value
// grows continuously.
constexpr std::int64_t kSuspendedTimeRefreshNs = 100 * kNsPerMs;

State *g_state = nullptr; // for the signal handler
volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
  // Lock-free atomics and a raw syscall are safe here; the main loop's futex wait returns.
  if (g_state != nullptr) {
    g_state->driver_wake.fetch_add(1);
    futex_wake_all(g_state->driver_wake);
  }
}

[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "nvml-sim-driver: %s\n", message.c_str());
  std::exit(2);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die(path + ": cannot open: " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written to a temporary name in the same folder, then renamed over the file: a reader sees the
// old content or the new, never a part.
void replace_file(const fs::path &path, const std::string &text) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    done += ok ? static_cast<std::size_t>(n) : 0;
  }
  if (fd >= 0 && close(fd) != 0) {
    ok = false;
  }
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "nvml-sim-driver: %s: cannot write: %s\n", path.c_str(),
                 std::strerror(errno));
  }
}

struct Options {
  std::string root;
  std::string scenario;
  std::string trace;
};

Options parse_options(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string *target = arg == "--root"       ? &options.root
                          : arg == "--scenario" ? &options.scenario
                          : arg == "--trace"    ? &options.trace
                                                : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      die("usage: nvml-sim-driver --root ROOT --scenario FILE [--trace FILE]");
    }
    *target = argv[++i];
  }
  if (options.root.empty() || options.scenario.empty()) {
    die("usage: nvml-sim-driver --root ROOT --scenario FILE [--trace FILE]");
  }
  return options;
}

// One GPU as the driver sees it, beside its shared status.
struct GpuModel {
  explicit GpuModel(PowerCycle<std::int64_t> c) : cycle(c) {}

  PowerCycle<std::int64_t> cycle; // its status, idle checks and timing, in nanoseconds
  std::string bdf;                // sysfs form
  fs::path device_dir;
  fs::path power_dir;
  fs::path proc_dir;
  std::uint64_t uses_seen = 0;      // the shared use count at the last check
  std::int64_t last_check = 0;      // when the last check ran (or the GPU turned active)
  const char *wake_reason = "";     // what the GPU is resuming for
  std::int64_t suspended_since = 0; // while suspended
  std::int64_t suspended_ns = 0;    // total of the periods before
  std::int64_t time_written = 0;    // when runtime_suspended_time was last written
};

class Driver {
public:
  Driver(Scenario scenario, const Options &options)
      : scenario_(std::move(scenario)), model_(*scenario_.power_model), root_(options.root),
        trace_(options.trace) {}

  void start() {
    const std::int64_t now = monotonic_ns();
    started_ = now;
    for (std::size_t i = 0; i < scenario_.gpus.size(); ++i) {
      GpuModel m(PowerCycle<std::int64_t>(timing(), now));
      m.bdf = nvml_sim::sysfs_bus_id(scenario_.gpus[i].pci).c_str();
      m.device_dir = root_ / "sys/bus/pci/devices" / m.bdf;
      m.power_dir = m.device_dir / "power";
      m.proc_dir = root_ / "proc/driver/nvidia/gpus" / m.bdf;
      std::error_code ec;
      fs::create_directories(m.power_dir, ec);
      fs::create_directories(m.proc_dir, ec);
      if (ec) {
        die(m.proc_dir.string() + ": cannot create: " + ec.message());
      }
      m.last_check = now;
      gpus_.push_back(std::move(m));
    }
    create_state(now);
    for (std::size_t i = 0; i < gpus_.size(); ++i) {
      write_files(i, Active, now);
    }
  }

  void run() {
    while (!g_stop) {
      const std::uint32_t wake = state_->driver_wake.load();
      const std::int64_t now = monotonic_ns();
      std::int64_t next = now + 3600 * kNsPerS;
      for (std::size_t i = 0; i < gpus_.size(); ++i) {
        next = std::min(next, step(i, now));
      }
      futex_wait(state_->driver_wake, wake, next - monotonic_ns());
    }
    // Nobody waits for a driver that has gone.
    state_->driver_pid.store(0);
    for (std::size_t i = 0; i < gpus_.size(); ++i) {
      futex_wake_all(state_->gpus[i].status);
    }
  }

private:
  PowerCycle<std::int64_t>::Timing timing() const {
    return {.check = std::llround(model_.idle_check_s * kNsPerS),
            .suspending = std::llround(model_.suspending_ms * kNsPerMs),
            .resume = std::llround(model_.resume_delay_ms * kNsPerMs)};
  }

  double model_seconds(std::int64_t t) const { return static_cast<double>(t - started_) / kNsPerS; }

  void create_state(std::int64_t now) {
    const fs::path path = root_ / kStateFile;
    const fs::path temp = root_ / (std::string(".") + kStateFile + ".tmp");
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(State)) != 0) {
      die(temp.string() + ": cannot create: " + std::strerror(errno));
    }
    void *mapped = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
      die(temp.string() + ": cannot map: " + std::strerror(errno));
    }
    // The file is all zeros: every atomic starts at 0, every GPU active.
    state_ = static_cast<State *>(mapped);
    state_->magic = kMagic;
    state_->version = kVersion;
    state_->gpu_count = static_cast<std::uint32_t>(gpus_.size());
    state_->started_ns = now;
    state_->driver_pid.store(static_cast<std::int32_t>(getpid()));
    g_state = state_;
    // Renamed into place only once complete, so a library never maps half a state.
    if (rename(temp.c_str(), path.c_str()) != 0) {
      die(path.string() + ": cannot create: " + std::strerror(errno));
    }
  }

  // "<monotonic s.us> <body>", the library's trace format, so the two traces sort together.
  void trace(const std::string &body) const {
    if (trace_.empty()) {
      return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                  now.tv_nsec / 1000);
    const std::string line = stamp + body + "\n";
    // One write on an O_APPEND descriptor: lines never interleave with other writers.
    const int fd = open(trace_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      static bool warned = false;
      if (!warned) {
        warned = true;
        std::fprintf(stderr, "nvml-sim-driver: %s: cannot open trace: %s\n", trace_.c_str(),
                     std::strerror(errno));
      }
      return;
    }
    const ssize_t unused = write(fd, line.data(), line.size());
    (void)unused;
    close(fd);
  }

  std::string gpu_label(std::size_t i) const {
    return "gpu=" + std::to_string(i) + " bdf=" + gpus_[i].bdf;
  }

  bool session_open() const {
    for (const auto &slot : state_->sessions) {
      const std::int32_t pid = slot.load();
      if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
        return true;
      }
    }
    return false;
  }

  // What holds the GPU awake now, or nullptr when nothing does.
  const char *holder(std::size_t i, std::int64_t now) const {
    const GpuScript &gpu = scenario_.gpus[i];
    if (!gpu.power.runtime_d3_enabled()) {
      return "runtime-d3-disabled";
    }
    if (!gpu.power.power_control_auto()) {
      return "power-control-on";
    }
    if (gpu.power.drives_display) {
      return "display";
    }
    if (state_->gpus[i].refs.load() > 0) {
      return "nvml-call";
    }
    if (model_.client_at(i, model_seconds(now)) != nullptr) {
      return "client";
    }
    // In coarse-grained mode an open device file holds the GPU whatever the switch says.
    if ((model_.session_holds_gpu || gpu.power.runtime_d3 == RuntimeD3::Coarse) && session_open()) {
      return "session";
    }
    return nullptr;
  }

  // Ordered so that whoever sees the new status anywhere finds the rest agreeing with it: the
  // trace line comes first, runtime_status is the last file written, and the shared status
  // leads on the way down (a call made after runtime_status said "suspended" finds it so) and
  // trails on the way up (a call let go by "active" finds the files saying so, as in the kernel).
  void set_status(std::size_t i, Status from, Status to, const char *reason, std::int64_t now) {
    std::atomic<std::uint32_t> &status = state_->gpus[i].status;
    trace("power " + gpu_label(i) + " " + status_name(from) + "->" + status_name(to) +
          " reason=" + reason);
    if (to != Active) {
      status.store(to);
    }
    write_files(i, to, now);
    status.store(to);
    futex_wake_all(status);
  }

  // The driver's idle check: a GPU nothing holds is idle; one used since the previous check
  // starts counting again. Two idle checks in a row power it off.
  void check(std::size_t i, std::int64_t now) {
    GpuModel &m = gpus_[i];
    Gpu &g = state_->gpus[i];
    const char *held = holder(i, now);
    const std::uint64_t uses = g.uses.load();
    const bool used = uses != m.uses_seen ||
                      model_.client_during(i, model_seconds(m.last_check), model_seconds(now));
    m.uses_seen = uses;
    m.last_check = now;
    const bool power_off = m.cycle.check(now, held != nullptr, used);
    trace("power-check " + gpu_label(i) + " idle-checks=" + std::to_string(m.cycle.idle_checks()) +
          " held-by=" + (held != nullptr ? held : "none"));
    if (!power_off) {
      return;
    }
    // Stored before the reference count is read, as a call counts its reference before it
    // reads the status: if a call slipped in, it saw "suspending" and waits, or we see it.
    g.status.store(Suspending);
    if (g.refs.load() > 0) {
      g.status.store(Active);
      futex_wake_all(g.status);
      m.cycle.keep_on();
      return;
    }
    m.cycle.suspend(now);
    set_status(i, Active, Suspending, "idle-checks", now);
  }

  // Advances GPU i to `now`; returns when it next needs a look.
  std::int64_t step(std::size_t i, std::int64_t now) {
    GpuModel &m = gpus_[i];
    Gpu &g = state_->gpus[i];
    switch (m.cycle.status()) {
    case Active:
      if (now >= m.cycle.due()) {
        check(i, now);
      }
      return m.cycle.due();
    case Suspending:
      if (!m.cycle.suspended(now)) {
        return m.cycle.due();
      }
      m.suspended_since = now;
      set_status(i, Suspending, Suspended, "idle-checks", now);
      [[fallthrough]];
    case Suspended:
      if (const char *reason = holder(i, now)) {
        // The resume runs from when the wake is seen: `now` was read before the holder came, by
        // as long as this process waited for a CPU, and the resume would end that much early.
        const std::int64_t seen = std::max(now, monotonic_ns());
        m.suspended_ns += seen - m.suspended_since;
        m.suspended_since = seen;
        m.wake_reason = reason;
        m.cycle.resume(seen);
        set_status(i, Suspended, Resuming, reason, seen);
        return m.cycle.due();
      }
      if (now - m.time_written >= kSuspendedTimeRefreshNs) {
        write_suspended_time(i, Suspended, now);
      }
      return std::min(m.time_written + kSuspendedTimeRefreshNs, next_client_start(i, now));
    case Resuming:
      if (!m.cycle.resumed(now)) {
        return m.cycle.due();
      }
      m.last_check = now;
      m.uses_seen = g.uses.load();
      set_status(i, Resuming, Active, m.wake_reason, now);
      return m.cycle.due();
    }
    return now + timing().check;
  }

  std::int64_t next_client_start(std::size_t i, std::int64_t now) const {
    std::int64_t next = now + 3600 * kNsPerS;
    const double t = model_seconds(now);
    for (const auto &client : model_.clients) {
      if (client.gpu == i && client.from_s > t) {
        next = std::min(next,
                        started_ + static_cast<std::int64_t>(std::ceil(client.from_s * kNsPerS)));
      }
    }
    return next;
  }

  void write_suspended_time(std::size_t i, std::uint32_t status, std::int64_t now) {
    GpuModel &m = gpus_[i];
    const std::int64_t ns = m.suspended_ns + (status == Suspended ? now - m.suspended_since : 0);
    replace_file(m.power_dir / "runtime_suspended_time", std::to_string(ns / kNsPerMs) + "\n");
    m.time_written = now;
  }

  void write_files(std::size_t i, std::uint32_t status, std::int64_t now) {
    const GpuModel &m = gpus_[i];
    const GpuScript &gpu = scenario_.gpus[i];
    const bool off = status == Suspended;
    replace_file(m.power_dir / "control", gpu.power.power_control_auto() ? "auto\n" : "on\n");
    write_suspended_time(i, status, now);
    replace_file(m.device_dir / "power_state", off ? "D3cold\n" : "D0\n");
    // A recent driver's layout, "Power Limits" included, so readers must go by key.
    const char *hardware =
        gpu.power.runtime_d3 == RuntimeD3::NotSupported ? "Not Supported" : "Supported";
    std::string text;
    text += std::string("Runtime D3 status:          ") +
            nvml_sim::runtime_d3_text(gpu.power.runtime_d3) + "\n";
    text += std::string("Video Memory:               ") + (off ? "Off" : "Active") + "\n\n";
    text += "GPU Hardware Support:\n";
    text += std::string(" Video Memory Self Refresh: ") + hardware + "\n";
    text += std::string(" Video Memory Off:          ") + hardware + "\n\n";
    text += "Power Limits:\n";
    text += " Default:                   N/A milliwatts\n";
    text += " GPU Boost:                 N/A milliwatts\n";
    replace_file(m.proc_dir / "power", text);
    replace_file(m.power_dir / "runtime_status", std::string(status_name(status)) + "\n");
  }

  Scenario scenario_;
  PowerModel model_;
  fs::path root_;
  std::string trace_;
  State *state_ = nullptr;
  std::int64_t started_ = 0;
  std::vector<GpuModel> gpus_;
};

} // namespace

int main(int argc, char **argv) {
  const Options options = parse_options(argc, argv);
  Scenario scenario;
  try {
    scenario = nvml_sim::parse_scenario(read_file(options.scenario));
  } catch (const std::exception &e) {
    die(options.scenario + ": " + e.what());
  }
  if (!scenario.power_model) {
    die(options.scenario + ": no power_model: nothing to model");
  }
  // Without SA_RESTART: the handler must cut the main loop's wait short.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  Driver driver(std::move(scenario), options);
  driver.start();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  driver.run();
  return 0;
}
