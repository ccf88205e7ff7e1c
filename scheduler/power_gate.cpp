#include "scheduler/power_gate.hpp"

#include <algorithm>
#include <iterator>

namespace ostrel {

double PowerGate::let_go_after() const {
  const int last = static_cast<int>(std::size(LET_GO_AFTER_S)) - 1;
  return LET_GO_AFTER_S[std::min(tries_awake, last)];
}

GateAction PowerGate::after_poll(double now, bool all_idle) {
  if (state != GateState::open)
    return GateAction::none;
  if (!all_idle || held_open) {
    idle = false;
    return GateAction::none;
  }
  if (!idle) {
    idle = true;
    idle_since = now;
  }
  if (now - idle_since < let_go_after())
    return GateAction::none;
  state = GateState::released;
  closed_at = now;
  idle = false;
  return GateAction::close;
}

GateAction PowerGate::after_status(double now, StatusSummary seen) {
  if (state == GateState::open) {
    if (!seen.any_unknown)
      held_open = false;
    return GateAction::none;
  }
  if (!seen.any_unknown) {
    unknown = false;
  } else if (!unknown) {
    unknown = true;
    unknown_since = now;
  }
  // Blind: whether a GPU is in use cannot be told, so it is taken as in use.
  if (unknown && now - unknown_since >= BLIND_AFTER_S)
    return ask(now >= retry_at ? GateAction::reopen_blind : GateAction::none);
  if (state == GateState::asleep) {
    if (!seen.any_active && !seen.any_woken) {
      active_reads = 0;
      return GateAction::none;
    }
    return woken(now);
  }
  // Released, waiting for the GPUs to power off.
  if (seen.all_off) {
    state = GateState::asleep;
    tries_awake = 0; // letting go works here: the next try comes as soon as ever
    active_reads = 0;
    return GateAction::none;
  }
  // A GPU that slept and is woken is in use now: not left paused until the others sleep or the
  // deadline passes.
  if (seen.any_woken) {
    if (const GateAction action = woken(now); action != GateAction::none)
      return action;
  } else {
    active_reads = 0;
  }
  return ask(now - closed_at >= SUSPEND_DEADLINE_S && now >= retry_at ? GateAction::reopen_awake
                                                                      : GateAction::none);
}

GateAction PowerGate::woken(double now) {
  if (active_reads++ == 0)
    active_since = now;
  return ask(active_reads >= WAKE_READS && now - active_since >= WAKE_CONFIRM_S && now >= retry_at
                 ? GateAction::reopen_woken
                 : GateAction::none);
}

void PowerGate::reopened(double now, bool ok) {
  if (!ok) {
    retry_at = now + REOPEN_RETRY_S;
    return;
  }
  if (asked == GateAction::reopen_awake)
    ++tries_awake;
  // Opened while a status is unknown: kept open until every status reads a state again.
  held_open = unknown;
  unknown = false;
  state = GateState::open;
  idle = false;
  active_reads = 0;
  retry_at = 0.0;
  asked = GateAction::none;
}

GateAction PowerGate::ask(GateAction action) {
  if (action != GateAction::none)
    asked = action;
  return action;
}

} // namespace ostrel
