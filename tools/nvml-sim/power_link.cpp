// The library's side of the driver model (see power_link.hpp and README.md, "Power model").

#include "power_link.hpp"

#include "power_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nvml_sim::power {
namespace {

static_assert(kMaxGpus == nvml_sim::kMaxGpus, "the state file has a slot for every GPU");

// The mapping of the current session's model; replaced at the next nvmlInit that joins one.
struct Link {
  std::string path;        // of the state file mapped
  State *state = nullptr;  // mapped, or nullptr
  bool joined = false;     // the current session takes part in the model
  bool registered = false; // our pid holds a session slot
  std::size_t slot = 0;
};

Link &link() {
  static Link l;
  return l;
}

[[noreturn]] void fail(const std::string &problem) {
  throw std::runtime_error(problem);
}

bool driver_running(const State &state) noexcept {
  const std::int32_t pid = state.driver_pid.load();
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

State *map_state(const std::string &path, std::size_t gpus) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fail(path + ": cannot open the driver model's state (is nvml-sim-driver running?): " +
         std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(State)) {
    close(fd);
    fail(path + ": too short for the driver model's state");
  }
  void *mapped = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) {
    fail(path + ": cannot map: " + std::strerror(errno));
  }
  auto *state = static_cast<State *>(mapped);
  if (state->magic != kMagic || state->version != kVersion) {
    munmap(mapped, sizeof(State));
    fail(path + ": not a state file of this nvml-sim-driver");
  }
  if (!driver_running(*state)) {
    munmap(mapped, sizeof(State));
    fail(path + ": the driver model is not running");
  }
  if (state->gpu_count != gpus) {
    const std::string modelled = std::to_string(state->gpu_count);
    munmap(mapped, sizeof(State));
    fail(path + ": the driver models " + modelled + " GPUs, the scenario has " +
         std::to_string(gpus));
  }
  return state;
}

void unregister() noexcept {
  Link &l = link();
  if (l.registered && l.state != nullptr) {
    std::int32_t mine = static_cast<std::int32_t>(getpid());
    l.state->sessions[l.slot].compare_exchange_strong(mine, 0);
  }
  l.registered = false;
}

// Also for a process that exits, or unloads us, with its session open.
[[gnu::destructor]] void unregister_at_exit() noexcept {
  unregister();
}

void warn_driver_gone() noexcept {
  static bool warned = false; // one line per process
  if (!warned) {
    warned = true;
    char line[512];
    const int n = std::snprintf(line, sizeof line,
                                "nvml-sim: %s: the driver model has stopped; calls go on as if "
                                "the GPU were awake\n",
                                link().path.c_str());
    const ssize_t unused = write(STDERR_FILENO, line, std::min<std::size_t>(n, sizeof line - 1));
    (void)unused;
  }
}

// Blocks while `gpu` is not active: the driver resumes it because our reference is held.
void wait_until_active(State &state, std::size_t gpu, const char *function,
                       TraceLine trace) noexcept {
  Gpu &g = state.gpus[gpu];
  const char *outcome = "active";
  for (std::uint32_t seen; (seen = g.status.load()) != Active;) {
    if (!driver_running(state)) {
      warn_driver_gone();
      outcome = "driver-stopped";
      break;
    }
    // Bounded, so a driver that dies while we sleep is noticed.
    futex_wait(g.status, seen, 100'000'000);
  }
  char line[160];
  std::snprintf(line, sizeof line, "power-wait-end %s %zu %s", function, gpu, outcome);
  trace(line);
}

} // namespace

void begin_session(const Scenario &scenario) {
  Link &l = link();
  l.joined = false;
  const char *root = std::getenv("NVML_SIM_POWER_ROOT");
  if (root == nullptr || *root == '\0' || !scenario.power_model) {
    unregister();
    return;
  }
  // Mapped afresh at every init: the driver may have been started again over the same root.
  const std::string path = std::string(root) + "/" + kStateFile;
  State *state = map_state(path, scenario.gpus.size());
  unregister();
  if (l.state != nullptr) {
    munmap(l.state, sizeof(State));
  }
  l.state = state;
  l.path = path;
  if (!l.registered) {
    const auto pid = static_cast<std::int32_t>(getpid());
    for (std::size_t i = 0; i < kMaxSessions && !l.registered; ++i) {
      std::int32_t free = 0;
      if (l.state->sessions[i].compare_exchange_strong(free, pid)) {
        l.registered = true;
        l.slot = i;
      }
    }
    if (!l.registered) {
      fail(path + ": more than " + std::to_string(kMaxSessions) + " sessions open at once");
    }
  }
  l.joined = true;
}

void end_session() noexcept {
  Link &l = link();
  if (l.joined) {
    // Closing the session touches every GPU, as any call does, without waking one.
    for (std::uint32_t i = 0; i < l.state->gpu_count; ++i) {
      l.state->gpus[i].uses.fetch_add(1);
    }
  }
  unregister();
  l.joined = false;
}

std::optional<double> model_time() noexcept {
  const Link &l = link();
  if (!l.joined) {
    return std::nullopt;
  }
  return static_cast<double>(monotonic_ns() - l.state->started_ns) * 1e-9;
}

Reference::Reference(const char *function, std::size_t gpu, TraceLine trace) noexcept {
  Link &l = link();
  if (!l.joined) {
    return;
  }
  State &state = *l.state;
  state_ = l.state;
  const std::size_t count = state.gpu_count;
  first_ = gpu == kAllGpus ? 0 : gpu;
  end_ = gpu == kAllGpus ? count : gpu + 1;
  if (first_ >= end_ || end_ > count) {
    first_ = end_ = 0;
    return;
  }
  // The reference is counted before the status is read, and the driver stores its status before
  // it reads the count: one of the two always sees the other, so no call runs on a GPU the
  // driver has decided to power off.
  std::bitset<kMaxGpus> asleep; // each gets a begin line, then an end line
  for (std::size_t i = first_; i < end_; ++i) {
    state.gpus[i].refs.fetch_add(1);
    state.gpus[i].uses.fetch_add(1);
    const std::uint32_t seen = state.gpus[i].status.load();
    if (seen != Active) {
      asleep.set(i);
      char line[160];
      std::snprintf(line, sizeof line, "power-wait-begin %s %zu %s", function, i,
                    status_name(seen));
      trace(line);
    }
  }
  if (asleep.none()) {
    return;
  }
  state.driver_wake.fetch_add(1);
  futex_wake_all(state.driver_wake);
  for (std::size_t i = first_; i < end_; ++i) {
    if (asleep.test(i)) {
      wait_until_active(state, i, function, trace);
    }
  }
}

Reference::~Reference() {
  if (first_ == end_) {
    return;
  }
  auto &state = *static_cast<State *>(state_);
  for (std::size_t i = first_; i < end_; ++i) {
    state.gpus[i].refs.fetch_sub(1);
  }
}

} // namespace nvml_sim::power
