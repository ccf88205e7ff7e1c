// When to close NVML so that idle GPUs can be powered off, and when to open it again. Every NVML
// call takes a power reference on the GPU and restarts the driver's idle countdown, so a viewer
// that polls keeps a laptop's GPU awake for as long as it runs. The gate decides from what the
// caller saw: the readings while NVML is open, the kernel's runtime status while it is closed.
// Pure: the time comes in as an argument, and the caller does the opening and closing.
#pragma once

namespace ostrel {

// Idle time (every GPU at 0 % utilization and 0 % memory utilization) before NVML is closed,
// after 0, 1, 2 or more tries in a row that ended with the GPU still awake: a GPU that never
// sleeps (it drives a display, another program holds it) is not blanked again and again.
inline constexpr double LET_GO_AFTER_S[] = {3.0, 30.0, 300.0};
// The driver checks idleness every 5 s; the first check after a use counts one idle check, the
// next one two, and the GPU then goes off within about 200 ms: at most 10.2 s after NVML closes.
// Still on at 15 s (a margin for late checks and slower drivers), something else holds it.
inline constexpr double SUSPEND_DEADLINE_S = 15.0;
// A sleeping GPU counts as woken once it reads "active" this many times in a row, over at least
// this long: short flickers of the status do not open NVML (which would wake every GPU).
inline constexpr int WAKE_READS = 2;
inline constexpr double WAKE_CONFIRM_S = 0.1;
// After NVML failed to open again, the wait before the next attempt.
inline constexpr double REOPEN_RETRY_S = 5.0;
// A runtime status that is none of the four states, or cannot be read (the driver unloaded, the
// GPU removed), for this long while NVML is closed: the watch cannot see whether the GPU is in
// use, so NVML is taken back, and kept until every status reads a state again.
inline constexpr double BLIND_AFTER_S = 1.0;
// A GPU not found again by its bus id when NVML opened: looked for again this often while NVML
// is open.
inline constexpr double REFIND_EVERY_S = 3.0;

enum class GateState {
  open,     // NVML open, readings live
  released, // NVML closed, waiting for the driver to power the GPUs off
  asleep,   // NVML closed, every GPU was seen powered off
};

enum class GateAction {
  none,
  close,        // close NVML now
  reopen_woken, // a sleeping GPU is in use: open NVML again
  reopen_awake, // the GPUs did not power off in time: open NVML again, wait longer next time
  reopen_blind, // a status could not be told for BLIND_AFTER_S: open NVML again
};

// What one read of the runtime status of every GPU showed.
struct StatusSummary {
  bool all_off;             // every GPU suspended or suspending
  bool any_active;          // some GPU active
  bool any_unknown = false; // some GPU's status is none of the four states or cannot be read
  // Some GPU read off (suspended or suspending) since NVML closed reads active now: someone is
  // waking it, even while another GPU never slept.
  bool any_woken = false;
};

struct PowerGate {
  GateState state = GateState::open;
  int tries_awake = 0;       // tries in a row that ended with the GPUs still awake
  bool idle = false;         // open: the last poll found every GPU idle ...
  double idle_since = 0.0;   // ... since this poll
  double closed_at = 0.0;    // released: when NVML was closed
  int active_reads = 0;      // closed: reads in a row with some GPU woken ...
  double active_since = 0.0; // ... since this read
  double retry_at = 0.0;     // closed: no attempt to open before this (after a failed one)

  // A status that cannot be told: closed, some GPU's in every read since `unknown_since`; open,
  // held so (not let go) until every status reads a state again.
  bool unknown = false;
  double unknown_since = 0.0;
  bool held_open = false;
  GateAction asked = GateAction::none; // the last reopen action given, for reopened()

  // The idle time needed before the next close.
  double let_go_after() const;
  // NVML open: after a poll; `all_idle` when every GPU read 0 % and 0 % memory utilization.
  GateAction after_poll(double now, bool all_idle);
  // After a read of every GPU's runtime status: while NVML is closed, and while it is held open
  // after a status was unknown.
  GateAction after_status(double now, StatusSummary seen);
  // The caller acted on a reopen action: NVML is open again (`ok`) or failed to open.
  void reopened(double now, bool ok);

private:
  GateAction ask(GateAction action); // notes a reopen action, for reopened()
  GateAction woken(double now);      // a read with some GPU woken: reopen once confirmed
};

} // namespace ostrel
