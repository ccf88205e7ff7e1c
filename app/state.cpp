#include "app/state.hpp"

namespace ostrel {

RunState g_state;
std::atomic<bool> _signal_pending{false};

namespace {

// What the reader's own state says: read, or not read and why.
PanelLook reader_look(const NVMLReader &r) {
  switch (r.state) {
  case ReaderState::live:
    return PanelLook::live;
  case ReaderState::lost:
    return PanelLook::lost;
  case ReaderState::no_data:
    return PanelLook::no_data;
  case ReaderState::not_attached:
    break;
  }
  switch (r.attach_error) {
  case NVML_ERROR_NO_PERMISSION:
    return PanelLook::no_access;
  case NVML_ERROR_INSUFFICIENT_POWER:
    return PanelLook::no_power;
  default:
    return PanelLook::not_attached;
  }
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
