// The process-wide state every unit test may touch (run-time state, clocks, log threshold and
// sink, the NVML session flag, the GL recording), put into a known condition before a test and
// back afterwards, so tests cannot leak into one another.
#pragma once

#include "base/log.hpp"
#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "telemetry/nvml_reader.hpp"

namespace testenv {

// Clocks first: the fresh run-time state reads the wall clock for its defaults.
inline void enter(ostrel::Clocks clocks = ostrel::real_clocks(), ostrel::LogSink sink = nullptr) {
  ostrel::g_clocks = clocks;
  ostrel::reset_state();
  glrec::clear();
  ostrel::setup_logging(false);
  ostrel::set_log_sink(sink);
  ostrel::NVMLManager::_inited = false;
}

inline void leave() {
  ostrel::NVMLManager::_inited = false;
  ostrel::set_log_sink(nullptr);
  ostrel::setup_logging(false);
  ostrel::g_clocks = ostrel::real_clocks();
  ostrel::reset_state();
  glrec::clear();
}

} // namespace testenv
