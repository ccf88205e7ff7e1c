// The process-wide state every unit test may touch (run-time state, clocks, log threshold and
// sink, the NVML session flag, the GL recording), put into a known condition before a test and
// back afterwards, so tests cannot leak into one another. While a test runs, its log lines are
// captured here instead of reaching standard error.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "base/log.hpp"
#include "gl_recorder.hpp"
#include "log_lines.hpp"
#include "render/window.hpp"
#include "telemetry/nvml_reader.hpp"

namespace testenv {

// The lines logged since enter() (or since a test cleared it), whole: time stamp, level,
// message and newline.
inline std::vector<std::string> g_log;

inline void capture_log(std::string_view line) {
  g_log.emplace_back(line);
}

// Each captured line without its time stamp and newline: "INFO: NVML initialized"; a line not
// in the log's format kept whole (loglines::message_of).
inline std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  for (const std::string &line : g_log)
    out.push_back(loglines::message_of(line));
  return out;
}

// How many captured lines carry exactly this message ("INFO: NVML shutdown").
inline long count_message(std::string_view message) {
  const std::vector<std::string> all = log_messages();
  return std::count(all.begin(), all.end(), message);
}

// Clocks first: the fresh run-time state reads the wall clock for its defaults.
inline void enter(ostrel::Clocks clocks = ostrel::real_clocks()) {
  ostrel::g_clocks = clocks;
  ostrel::reset_state();
  ostrel::window::forget_size(); // the reshape callback's last size
  glrec::clear();
  ostrel::setup_logging(false);
  g_log.clear();
  ostrel::set_log_sink(capture_log);
  ostrel::NVMLManager::_inited = false;
}

// One reader per GPU 0 to n-1, attached as start-up does, with its first sample copied into
// `gpu_samples` and `_prev_for_redraw` (its read time into `_drawn_read_at`).
inline void attach_readers(int n) {
  ostrel::RunState &st = ostrel::g_state;
  for (int i = 0; i < n; ++i) {
    ostrel::NVMLReader reader(i);
    const ostrel::GPUSample first = reader.init();
    st.gpu_readers.push_back(reader);
    st.gpu_samples.push_back(first);
    st._prev_for_redraw.push_back(first);
    st._drawn_read_at.push_back(reader.read_at);
  }
}

inline void leave() {
  ostrel::NVMLManager::_inited = false;
  ostrel::set_log_sink(nullptr);
  g_log.clear();
  ostrel::setup_logging(false);
  ostrel::g_clocks = ostrel::real_clocks();
  ostrel::reset_state();
  ostrel::window::forget_size(); // the reshape callback's last size
  glrec::clear();
}

} // namespace testenv
