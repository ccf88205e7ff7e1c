#include "app/state.hpp"

namespace ostrel {

RunState g_state;
std::atomic<bool> _signal_pending{false};

PanelLook panel_look(size_t panel) {
  const RunState &st = g_state;
  if (panel < st.gpu_readers.size() && st.gpu_readers[panel].lost)
    return PanelLook::lost;
  if (panel < st.power.looks.size())
    return st.power.looks[panel];
  return PanelLook::live;
}

void reset_state() {
  g_state = RunState{};
  _signal_pending = false;
}

} // namespace ostrel
