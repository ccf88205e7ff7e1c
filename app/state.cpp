#include "app/state.hpp"

namespace ostrel {

RunState g_state;
std::atomic<bool> _signal_pending{false};

void reset_state() {
  g_state = RunState{};
  _signal_pending = false;
}

} // namespace ostrel
