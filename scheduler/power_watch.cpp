#include "scheduler/power_watch.hpp"

#include <algorithm>
#include <string>

#include "app/state.hpp"
#include "base/log.hpp"
#include "scheduler/idle.hpp"
#include "telemetry/nvml_reader.hpp"
#include "telemetry/utf8.hpp"

namespace ostrel {

namespace {

// "GPU 0" or "GPUs 0, 2", with `detail(i)` after each index when given.
template <typename Detail> std::string gpu_list(Detail detail) {
  const std::vector<NVMLReader> &readers = g_state.gpu_readers;
  std::string text = readers.size() == 1 ? "GPU " : "GPUs ";
  for (size_t i = 0; i < readers.size(); ++i) {
    if (i > 0)
      text += ", ";
    text += std::to_string(readers[i].gpu_index) + detail(i);
  }
  return text;
}

std::string gpu_list() {
  return gpu_list([](size_t) { return std::string(); });
}

// Reads every GPU, as a plain poll does; true when every GPU read exactly 0 % utilization and
// 0 % memory utilization (a failed query is not idle), a lost GPU aside: it is not read, so
// it cannot keep the others from powering off.
bool read_all() {
  RunState &st = g_state;
  bool all_idle = true;
  for (size_t i = 0; i < st.gpu_readers.size(); ++i) {
    RawUtilization raw;
    poll_panel(i, &raw);
    all_idle = all_idle && (st.gpu_readers[i].lost || (raw.ok && raw.gpu == 0 && raw.memory == 0));
  }
  return all_idle;
}

void let_go(double idle_s) {
  RunState &st = g_state;
  for (NVMLReader &r : st.gpu_readers)
    r.detach(); // no handle: a read could not reach NVML by mistake
  NVMLManager::close_quietly();
  std::fill(st.power.looks.begin(), st.power.looks.end(), PanelLook::paused);
  const bool one = st.gpu_readers.size() == 1;
  logf(LogLevel::INFO, "%s idle for %g s: NVML closed so that %s can power off.",
       gpu_list().c_str(), idle_s, one ? "it" : "they");
}

// Opens NVML again and finds each GPU by its bus id: NVML's index order is not promised from
// one session to the next. On a GPU that is powering on, opening waits for it (a second or
// two), like any slow driver call.
void take_back(double now, GateAction why, size_t first_active) {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  std::string error;
  const bool ok = NVMLManager::open_quietly(error);
  pw.gate.reopened(now, ok);
  if (!ok) {
    if (!pw.open_failed)
      logf(LogLevel::WARNING, "NVML could not be opened again: %s", error.c_str());
    pw.open_failed = true;
    return;
  }
  pw.open_failed = false;
  if (why == GateAction::reopen_woken) {
    logf(LogLevel::INFO, "GPU %d in use: NVML opened again.",
         st.gpu_readers[first_active].gpu_index);
  } else {
    logf(LogLevel::INFO,
         "%s still powered %g s after NVML closed: NVML opened again; next try "
         "after %g s idle.",
         gpu_list().c_str(), SUSPEND_DEADLINE_S, pw.gate.let_go_after());
  }
  for (size_t i = 0; i < st.gpu_readers.size(); ++i) {
    NVMLReader &r = st.gpu_readers[i];
    if (!r.reattach())
      logf(LogLevel::WARNING,
           "GPU %d (%s) not found again at %s; its panel keeps its last "
           "readings.",
           r.gpu_index, encode_utf8(r.name).c_str(), pw.bus_ids[i].c_str());
  }
  std::fill(pw.looks.begin(), pw.looks.end(), PanelLook::live);
  // Live data at once, and the idle count starts afresh.
  pw.gate.after_poll(now, read_all());
}

} // namespace

void power_watch_setup() {
  RunState &st = g_state;
  PowerWatch &pw = st.power;
  pw.on = false;
  if (st.gpu_readers.empty())
    return;
  // Only the driver's files until some GPU is known to sleep: no NVML call on other machines.
  const std::vector<std::string> sleepable = pw.pm.sleepable_gpus();
  if (sleepable.empty())
    return;
  std::vector<std::string> ids;
  for (NVMLReader &r : st.gpu_readers) {
    if (!r.find_bus_id())
      return;
    std::string id = sysfs_bus_id(r.bus_id);
    if (!std::binary_search(sleepable.begin(), sleepable.end(), id))
      return;
    ids.push_back(std::move(id));
  }
  pw.bus_ids = std::move(ids);
  pw.status_files.clear();
  for (const std::string &id : pw.bus_ids)
    pw.status_files.push_back(pw.pm.status_file(id));
  pw.looks.assign(st.gpu_readers.size(), PanelLook::live);
  pw.gate = PowerGate{};
  pw.on = true;
  logf(LogLevel::INFO, "%s can power off when idle: NVML will be closed after %g s without use.",
       gpu_list([&](size_t i) { return " (" + pw.bus_ids[i] + ")"; }).c_str(),
       pw.gate.let_go_after());
}

bool power_watch_closed() {
  const PowerWatch &pw = g_state.power;
  return pw.on && pw.gate.state != GateState::open;
}

void power_watch_poll(double now) {
  PowerWatch &pw = g_state.power;
  if (pw.gate.state == GateState::open) {
    const double idle_s = pw.gate.let_go_after();
    if (pw.gate.after_poll(now, read_all()) == GateAction::close) {
      let_go(idle_s);
      pw.redraw = true;
    }
    return;
  }
  // Closed: only the kernel's runtime status, no NVML.
  StatusSummary seen{true, false};
  size_t first_active = 0;
  for (size_t i = 0; i < pw.status_files.size(); ++i) {
    const RuntimeStatus s = read_runtime_status(pw.status_files[i]);
    const bool off = s == RuntimeStatus::suspended || s == RuntimeStatus::suspending;
    seen.all_off = seen.all_off && off;
    if (s == RuntimeStatus::active && !seen.any_active) {
      seen.any_active = true;
      first_active = i;
    }
    // A GPU that was off and is on again is being woken by someone.
    const bool waking = s == RuntimeStatus::resuming ||
                        (s == RuntimeStatus::active && pw.gate.state == GateState::asleep);
    const PanelLook look = off ? PanelLook::asleep : waking ? PanelLook::waking : PanelLook::paused;
    if (look != pw.looks[i]) {
      pw.looks[i] = look;
      pw.redraw = true;
    }
  }
  const GateAction action = pw.gate.after_status(now, seen);
  if (action == GateAction::reopen_woken || action == GateAction::reopen_awake) {
    take_back(now, action, first_active);
    pw.redraw = true;
  }
}

} // namespace ostrel
