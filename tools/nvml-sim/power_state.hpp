// The state the driver model (nvml-sim-driver) shares with every process that loads the
// simulator: one file, ROOT/nvml-sim-driver.state, mapped by both. Only atomics live in it, and
// futexes on them carry the wake-ups: a call that finds its GPU asleep wakes the driver and
// sleeps on the GPU's status until the driver says it is active. Format in README.md.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nvml_sim::power {

inline constexpr const char *kStateFile = "nvml-sim-driver.state";
inline constexpr std::uint32_t kMagic = 0x4e53504d; // "NSPM"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxGpus = 256;
// Processes that may have an NVML session open at once.
inline constexpr std::size_t kMaxSessions = 64;

// What sysfs's power/runtime_status says; the driver is its only writer.
enum Status : std::uint32_t { Active = 0, Suspending = 1, Suspended = 2, Resuming = 3 };

inline const char *status_name(std::uint32_t status) noexcept {
  switch (status) {
  case Active:
    return "active";
  case Suspending:
    return "suspending";
  case Suspended:
    return "suspended";
  case Resuming:
    return "resuming";
  default:
    return "unknown";
  }
}

struct Gpu {
  std::atomic<std::uint32_t> status;
  // Calls of this GPU in progress: each holds a power reference while it runs.
  std::atomic<std::uint32_t> refs;
  // Every reference ever taken, so the driver sees uses that began and ended between checks.
  std::atomic<std::uint64_t> uses;
};

struct State {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t gpu_count;
  // The driver's pid while it runs; 0 once it has stopped, so that no call waits for it.
  std::atomic<std::int32_t> driver_pid;
  // CLOCK_MONOTONIC nanoseconds at the model's start: client windows count from here.
  std::int64_t started_ns;
  // Bumped (and woken) whenever the driver should look again: a call found its GPU asleep.
  std::atomic<std::uint32_t> driver_wake;
  // pids of processes with an NVML session open; 0 for a free slot.
  std::atomic<std::int32_t> sessions[kMaxSessions];
  Gpu gpus[kMaxGpus];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "shared between processes: the atomics must not hide a lock");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "futexes act on the atomic's own 32 bits");

inline std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sleeps while *word == expected, at most timeout_ns (or until woken or a signal comes).
// Not FUTEX_PRIVATE: the word is shared between processes.
inline void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t expected,
                       std::int64_t timeout_ns) noexcept {
  if (timeout_ns <= 0) {
    return;
  }
  timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000),
                   static_cast<long>(timeout_ns % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, expected, &timeout,
          nullptr, 0);
}

inline void futex_wake_all(std::atomic<std::uint32_t> &word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE, 0x7fffffff, nullptr,
          nullptr, 0);
}

} // namespace nvml_sim::power
