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
#include "telemetry/nvml_reader.hpp"

namespace testenv {

// The lines logged since enter() (or since a test cleared it), whole: time stamp, level,
// message and newline.
inline std::vector<std::string> g_log;

inline void capture_log(std::string_view line) {
  g_log.emplace_back(line);
}

// Each captured line without its time stamp and newline: "INFO: NVML initialized". A line not
// of the form "YYYY-MM-DD HH:MM:SS,mmm LEVEL: message" is kept whole, so that it shows up in a
// comparison instead of being cut somewhere.
inline std::vector<std::string> log_messages() {
  constexpr size_t STAMP = 24; // "2026-12-16 03:04:05,042 "
  std::vector<std::string> out;
  for (const std::string &line : g_log) {
    const bool stamped = line.size() > STAMP && line[19] == ',' && line[STAMP - 1] == ' ';
    std::string msg = stamped ? line.substr(STAMP) : line;
    if (!msg.empty() && msg.back() == '\n')
      msg.pop_back();
    out.push_back(std::move(msg));
  }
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
  glrec::clear();
  ostrel::setup_logging(false);
  g_log.clear();
  ostrel::set_log_sink(capture_log);
  ostrel::NVMLManager::_inited = false;
}

inline void leave() {
  ostrel::NVMLManager::_inited = false;
  ostrel::set_log_sink(nullptr);
  g_log.clear();
  ostrel::setup_logging(false);
  ostrel::g_clocks = ostrel::real_clocks();
  ostrel::reset_state();
  glrec::clear();
}

} // namespace testenv
