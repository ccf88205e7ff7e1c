// One GPU's runtime power management as NVIDIA's driver runs it (the open kernel modules'
// dynamic-power.c), apart from what holds the GPU and what it writes: idleness checked every
// period; at a check a GPU held now counts 0 idle checks, one used since the previous check 1,
// any other one more; at 2 it goes suspending, and suspended a short while later; a holder wakes
// a suspended GPU, which is active again after the resume delay, and the checks start again
// from there. Pure: times come in as arguments, so nvml-sim-driver runs it on the clock and
// bench/laptop_hour on a simulated one. README.md, "Power model".
#pragma once

#include "power_state.hpp"

namespace nvml_sim::power {

// Time is the caller's: nanoseconds (std::int64_t) or seconds (double).
template <typename Time> class PowerCycle {
public:
  struct Timing {
    Time check;      // between idle checks
    Time suspending; // from suspending to suspended
    Time resume;     // from resuming to active
  };

  // Active, the first check one period after `start`.
  PowerCycle(Timing timing, Time start) : timing_(timing), next_check_(start + timing.check) {}

  Status status() const { return status_; }
  int idle_checks() const { return idle_checks_; }
  // While active, when the next idle check is due; while suspending or resuming, when that ends.
  // A suspended GPU waits for a holder.
  Time due() const { return status_ == Active ? next_check_ : until_; }

  // The idle check, on an active GPU whose check is due at `now`: `held`, something holds it
  // now; `used`, it was used since the previous check. A check that came late is one check, not
  // several. True when it is to power off (then `suspend`).
  bool check(Time now, bool held, bool used) {
    while (next_check_ <= now)
      next_check_ += timing_.check;
    idle_checks_ = held ? 0 : used ? 1 : idle_checks_ + 1;
    return idle_checks_ >= kIdleChecksToPowerOff;
  }
  // A power-off the check asked for that a call arriving meanwhile called off.
  void keep_on() { idle_checks_ = 0; }

  void suspend(Time now) { to(Suspending, now + timing_.suspending); }
  // Suspending, and its time is up: suspended. False when not yet.
  bool suspended(Time now) {
    if (status_ != Suspending || now < until_)
      return false;
    to(Suspended, now);
    return true;
  }
  // A holder on a suspended GPU: it wakes.
  void resume(Time now) { to(Resuming, now + timing_.resume); }
  // Resuming, and its time is up: active, the checks counted afresh from now. False when not yet.
  bool resumed(Time now) {
    if (status_ != Resuming || now < until_)
      return false;
    to(Active, now);
    idle_checks_ = 0;
    next_check_ = now + timing_.check;
    return true;
  }

  static constexpr int kIdleChecksToPowerOff = 2;

private:
  void to(Status s, Time until) {
    status_ = s;
    until_ = until;
  }

  Timing timing_;
  Status status_ = Active;
  int idle_checks_ = 0;
  Time next_check_;
  Time until_{};
};

} // namespace nvml_sim::power
