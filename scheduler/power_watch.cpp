#include "scheduler/power_watch.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/state.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "scheduler/idle.hpp"
#include "telemetry/nvml_reader.hpp"
#include "telemetry/utf8.hpp"

namespace ostrel {

namespace {

// "GPU 0" or "GPUs 0, 2" for the panels `panels`, with `detail(i)` after each index when given.
template <typename Detail> std::string gpu_list(const std::vector<size_t> &panels, Detail detail) {
  const std::vector<NVMLReader> &readers = g_state.gpu_readers;
  std::string text = panels.size() == 1 ? "GPU " : "GPUs ";
  for (size_t k = 0; k < panels.size(); ++k) {
    if (k > 0)
      text += ", ";
    text += std::to_string(readers[panels[k]].gpu_index) + detail(panels[k]);
  }
  return text;
}

std::vector<size_t> all_panels() {
  std::vector<size_t> panels(g_state.gpu_readers.size());
  for (size_t i = 0; i < panels.size(); ++i)
    panels[i] = i;
  return panels;
}

template <typename Detail> std::string gpu_list(Detail detail) {
  return gpu_list(all_panels(), detail);
}

std::string gpu_list() {
  return gpu_list([](size_t) { return std::string(); });
}

bool found(size_t panel) {
  const std::vector<PanelLook> &looks = g_state.power.looks;
  return panel >= looks.size() || looks[panel] != PanelLook::lost;
}

// Whether the watch knows where a panel's power state is: not for a GPU that had no handle.
bool has_status(size_t panel) {
  const PowerWatch &pw = g_state.power;
  return pw.on && panel < pw.status_files.size() && !pw.status_files[panel].empty();
}

// The watch no longer applies (a GPU taken in late cannot power off, or its power state cannot
// be told): NVML is open, and the panels are the readers' own again.
void watch_off() {
  PowerWatch &pw = g_state.power;
  pw.on = false;
  pw.looks.clear();
  pw.gate = PowerGate{};
}

// Whether a GPU's use can be seen at all: not while it is not read (lost, not found), whatever
// its status file says. Such a GPU never keeps NVML open nor the others awake.
bool watched(size_t panel) {
  return !unreadable_look(panel_look(panel));
}

// A GPU read again after a spell in which its status was not watched (not found, or lost): one
// whose status cannot be told now holds NVML open as a blind take-back does, rather than
// letting go into a blind spell.
void hold_if_blind(size_t panel) {
  PowerWatch &pw = g_state.power;
  if (has_status(panel) && watched(panel) &&
      read_runtime_status(pw.status_files[panel], nullptr) == RuntimeStatus::other)
    pw.gate.held_open = true;
}

// Reads every GPU found, as a plain poll does; true when at least one is read (not lost) and
// each of those read exactly 0 % utilization and 0 % memory utilization (a failed query is not
// idle). A GPU not found is not read at all: its panel keeps the time of its last reading.
// Neither it nor any other GPU that is not read (one NVML reports lost is asked only once a
// second by its reader) keeps the others from being let go; with none read, NVML stays open to
// ask and look for them.
bool read_all() {
  RunState &st = g_state;
  bool all_idle = true, any = false;
  for (size_t i = 0; i < st.gpu_readers.size(); ++i) {
    if (!found(i))
      continue;
    RawUtilization raw;
    const bool was_watched = watched(i);
    poll_panel(i, &raw);
    if (!was_watched)
      hold_if_blind(i);
    if (!watched(i))
      continue;
    all_idle = all_idle && raw.ok && raw.gpu == 0 && raw.memory == 0;
    any = true;
  }
  return any && all_idle;
}

// Finds a panel's GPU by its bus id; its look and one log line when that changes.
void find_again(size_t i) {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  NVMLReader &r = st.gpu_readers[i];
  if (pw.bus_ids[i].empty()) {
    // No bus id to find it by (not attached, or lost before it attached): asked by its index at
    // once, as at start-up, in the read that follows.
    r._retry_at = 0.0;
    pw.looks[i] = PanelLook::live; // its reader's own word shows until it attaches
    return;
  }
  const bool was_found = found(i);
  const bool now_found = r.reattach();
  if (now_found && !was_found) {
    logf(LogLevel::INFO, "GPU %d (%s) found again at %s: its panel is live again.", r.gpu_index,
         encode_utf8(r.name).c_str(), pw.bus_ids[i].c_str());
    // Its own reading at once, not one smoothed from before it was lost.
    st.gpu_samples[i] = r.read(std::nullopt, st.gpu_samples[i]);
  } else if (!now_found && was_found) {
    logf(LogLevel::WARNING,
         "GPU %d (%s) not found again at %s; its panel shows it lost until it is found.",
         r.gpu_index, encode_utf8(r.name).c_str(), pw.bus_ids[i].c_str());
  }
  const PanelLook look = now_found ? PanelLook::live : PanelLook::lost;
  if (look != pw.looks[i]) {
    pw.looks[i] = look;
    pw.redraw = true;
  }
  if (now_found && !was_found)
    hold_if_blind(i); // its status was not watched while it was not found
}

void let_go(double idle_s) {
  RunState &st = g_state;
  for (NVMLReader &r : st.gpu_readers)
    r.detach(); // no handle: a read could not reach NVML by mistake
  NVMLManager::close_quietly();
  st.power.seen_off.assign(st.gpu_readers.size(), false);
  for (PanelLook &look : st.power.looks)
    if (look != PanelLook::lost)
      look = PanelLook::paused;
  const bool one = st.gpu_readers.size() == 1;
  logf(LogLevel::INFO, "%s idle for %g s: NVML closed so that %s can power off.",
       gpu_list().c_str(), idle_s, one ? "it" : "they");
}

// Opens NVML again and finds each GPU by its bus id: NVML's index order is not promised from
// one session to the next. On a GPU that is powering on, opening waits for it (a second or
// two), like any slow driver call.
void take_back(double now, GateAction why, size_t first, const std::string &blind) {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  // After failed attempts, the blind spell has lasted longer than the second that started them.
  const double blind_s = pw.open_failed ? std::floor(now - pw.gate.unknown_since) : BLIND_AFTER_S;
  std::string error;
  const bool ok = NVMLManager::open_quietly(error);
  // Opening may have waited for a GPU powering on: the waits that follow count from its end.
  now = g_clocks.monotonic();
  pw.gate.reopened(now, ok);
  // Told once the attempt is over, so that the line says whether NVML opened.
  if (why == GateAction::reopen_blind && !pw.blind_told && (ok || !pw.open_failed)) {
    const std::string head = "GPU " + std::to_string(st.gpu_readers[first].gpu_index) + ": " +
                             pw.status_files[first] + " " + blind;
    if (ok) {
      logf(LogLevel::WARNING,
           "%s for %g s: NVML opened again, and kept open until it reads a power state.",
           head.c_str(), blind_s);
      pw.blind_told = true;
    } else {
      logf(LogLevel::WARNING,
           "%s for %g s: NVML could not be opened again: %s; tried again every %g s.", head.c_str(),
           blind_s, error.c_str(), REOPEN_RETRY_S);
    }
  } else if (!ok && !pw.open_failed) {
    logf(LogLevel::WARNING, "NVML could not be opened again: %s", error.c_str());
  }
  if (!ok) {
    pw.open_failed = true;
    return;
  }
  pw.open_failed = false;
  pw.redraw = true;
  if (why == GateAction::reopen_woken) {
    logf(LogLevel::INFO, "GPU %d in use: NVML opened again.", st.gpu_readers[first].gpu_index);
  } else if (why == GateAction::reopen_awake) {
    logf(LogLevel::INFO,
         "%s still powered %g s after NVML closed: NVML opened again; next try "
         "after %g s idle.",
         gpu_list().c_str(), SUSPEND_DEADLINE_S, pw.gate.let_go_after());
  }
  for (size_t i = 0; i < st.gpu_readers.size(); ++i)
    find_again(i);
  pw.refind_at = now + REFIND_EVERY_S;
  // Live data at once, and the idle count starts afresh.
  pw.gate.after_poll(now, read_all());
}

// Reads the runtime status of every GPU found (no NVML call): into the gate, and into the
// panels' looks while NVML is closed. `first` gets the GPU that the action is about: the first
// whose status cannot be told (with what was found in `what`) when the action is a blind
// reopen, else the first woken or active one. While NVML is closed, a GPU that is not read
// (lost, not found) is read too, only to see it woken (off, then active), so that NVML opens and
// it is asked or looked for; its file missing or unreadable is no reason to take NVML back or
// hold it open, and it never keeps the others awake.
GateAction read_statuses(double now, size_t &first, std::string &what) {
  PowerWatch &pw = g_state.power;
  const bool closed = pw.gate.state != GateState::open;
  StatusSummary seen{true, false, false};
  size_t first_active = 0, first_unknown = 0, first_woken = 0;
  pw.seen_off.resize(pw.status_files.size(), false);
  for (size_t i = 0; i < pw.status_files.size(); ++i) {
    if (!has_status(i))
      continue;
    const bool watch = watched(i);
    if (!watch && !closed)
      continue;
    const RuntimeStatus s =
        read_runtime_status(pw.status_files[i], seen.any_unknown || !watch ? nullptr : &what);
    const bool off = s == RuntimeStatus::suspended || s == RuntimeStatus::suspending;
    if (closed) {
      const bool woken = s == RuntimeStatus::active && pw.seen_off[i];
      pw.seen_off[i] = pw.seen_off[i] || off;
      if (woken && !seen.any_woken) {
        seen.any_woken = true;
        first_woken = i;
      }
    }
    if (!watch)
      continue;
    seen.all_off = seen.all_off && off;
    if (s == RuntimeStatus::other && !seen.any_unknown) {
      seen.any_unknown = true;
      first_unknown = i;
    }
    if (s == RuntimeStatus::active && !seen.any_active) {
      seen.any_active = true;
      first_active = i;
    }
    if (!closed)
      continue;
    // A GPU that was off and is on again is being woken by someone.
    const bool waking =
        s == RuntimeStatus::resuming ||
        (s == RuntimeStatus::active && (pw.gate.state == GateState::asleep || pw.seen_off[i]));
    const PanelLook look = off ? PanelLook::asleep : waking ? PanelLook::waking : PanelLook::paused;
    if (look != pw.looks[i]) {
      pw.looks[i] = look;
      pw.redraw = true;
    }
  }
  if (!seen.any_unknown)
    pw.blind_told = false;
  const GateAction action = pw.gate.after_status(now, seen);
  first = action == GateAction::reopen_blind ? first_unknown
          : seen.any_woken                   ? first_woken
                                             : first_active;
  return action;
}

} // namespace

void power_watch_setup() {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  pw.on = false;
  if (st.gpu_readers.empty())
    return;
  // Only the driver's files until some GPU is known to sleep: no further NVML call elsewhere.
  const std::vector<std::string> sleepable = pw.pm.sleepable_gpus();
  if (sleepable.empty())
    return;
  std::vector<std::string> ids;
  std::vector<size_t> watched_panels, later;
  for (NVMLReader &r : st.gpu_readers) {
    // No handle to ask (not attached, or lost before it attached): not read, so it keeps nobody
    // awake; taken in once it attaches.
    if (!r.handle && r.bus_id.empty()) {
      later.push_back(ids.size());
      ids.emplace_back();
      continue;
    }
    // Asked at attach; again only where it could not be had then.
    if (r.bus_id.empty() && !r.find_bus_id())
      return;
    std::string id = sysfs_bus_id(r.bus_id);
    if (!std::binary_search(sleepable.begin(), sleepable.end(), id))
      return;
    watched_panels.push_back(ids.size());
    ids.push_back(std::move(id));
  }
  if (watched_panels.empty())
    return;
  pw.bus_ids = std::move(ids);
  pw.status_files.clear();
  for (const std::string &id : pw.bus_ids)
    pw.status_files.push_back(id.empty() ? std::string() : pw.pm.status_file(id));
  pw.looks.assign(st.gpu_readers.size(), PanelLook::live);
  pw.seen_off.assign(st.gpu_readers.size(), false);
  pw.refind_at = 0.0;
  pw.open_failed = false;
  pw.blind_told = false;
  pw.gate = PowerGate{};
  pw.on = true;
  const std::string rest = later.empty()
                               ? std::string()
                               : "; " + gpu_list(later, [](size_t) { return std::string(); }) +
                                     ", not attached, " + (later.size() == 1 ? "is" : "are") +
                                     " tried again whenever NVML is open";
  logf(LogLevel::INFO, "%s can power off when idle: NVML will be closed after %g s without use%s.",
       gpu_list(watched_panels, [&](size_t i) { return " (" + pw.bus_ids[i] + ")"; }).c_str(),
       pw.gate.let_go_after(), rest.c_str());
}

void power_watch_gpu_attached(size_t panel) {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  if (!pw.on) {
    power_watch_setup();
    return;
  }
  if (panel >= pw.bus_ids.size() || !pw.bus_ids[panel].empty())
    return; // watched already: a GPU lost later finds its handle by its bus id
  NVMLReader &r = st.gpu_readers[panel];
  const std::string id = r.bus_id.empty() && !r.find_bus_id() ? "" : sysfs_bus_id(r.bus_id);
  const std::vector<std::string> sleepable = pw.pm.sleepable_gpus();
  if (id.empty() || !std::binary_search(sleepable.begin(), sleepable.end(), id)) {
    watch_off();
    logf(LogLevel::INFO, "GPU %d (%s) attached, and cannot power off when idle: NVML stays open.",
         r.gpu_index, id.empty() ? "bus id unknown" : id.c_str());
    return;
  }
  pw.bus_ids[panel] = id;
  pw.status_files[panel] = pw.pm.status_file(id);
  logf(LogLevel::INFO, "GPU %d (%s) attached: it can power off when idle too.", r.gpu_index,
       id.c_str());
}

bool power_watch_closed() {
  const PowerWatch &pw = g_state.power;
  return pw.on && pw.gate.state != GateState::open;
}

bool power_watch_reads(size_t panel) {
  const PowerWatch &pw = g_state.power;
  if (!pw.on)
    return true;
  return pw.gate.state == GateState::open && panel < pw.looks.size() &&
         pw.looks[panel] != PanelLook::lost;
}

void power_watch_poll(double now) {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  size_t first = 0;
  std::string what;
  if (pw.gate.state == GateState::open) {
    if (now >= pw.refind_at) {
      pw.refind_at = now + REFIND_EVERY_S;
      for (size_t i = 0; i < st.gpu_readers.size(); ++i)
        if (!found(i))
          find_again(i);
    }
    // Taken back because a status could not be told: held open until every one reads a state.
    if (pw.gate.held_open)
      read_statuses(now, first, what);
    const double idle_s = pw.gate.let_go_after();
    const bool all_idle = read_all();
    if (!pw.on)
      return; // a GPU taken in late turned the watch off
    if (pw.gate.after_poll(now, all_idle) == GateAction::close) {
      let_go(idle_s);
      pw.redraw = true;
    }
    return;
  }
  // Closed: only the kernel's runtime status, no NVML.
  const GateAction action = read_statuses(now, first, what);
  if (action == GateAction::reopen_woken || action == GateAction::reopen_awake ||
      action == GateAction::reopen_blind) {
    take_back(now, action, first, what);
  }
}

} // namespace ostrel
