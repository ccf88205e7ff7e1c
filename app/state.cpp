#include "app/state.hpp"

namespace ostrel {

RunState g_state;
std::atomic<bool> _signal_pending{false};

namespace {

// What the reader itself says: read, or not read and why.
PanelLook reader_look(const NVMLReader &r) {
  if (r.lost)
    return PanelLook::lost;
  switch (r.attach_error) {
  case NVML_SUCCESS:
    break;
  case NVML_ERROR_NO_PERMISSION:
    return PanelLook::no_access;
  case NVML_ERROR_INSUFFICIENT_POWER:
    return PanelLook::no_power;
  default:
    return PanelLook::not_attached;
  }
  return r.no_data ? PanelLook::no_data : PanelLook::live;
}

} // namespace

PanelLook panel_look(size_t panel) {
  const RunState &st = g_state;
  if (panel < st.gpu_readers.size()) {
    if (const PanelLook look = reader_look(st.gpu_readers[panel]); look != PanelLook::live)
      return look;
  }
  if (panel < st.power.looks.size())
    return st.power.looks[panel];
  return PanelLook::live;
}

void reset_state() {
  g_state = RunState{};
  _signal_pending = false;
}

} // namespace ostrel
