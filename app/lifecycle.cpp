#include "app/lifecycle.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

#include "app/cli.hpp"
#include "app/display_scale.hpp"
#include "app/screen_fit.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "input/keyboard.hpp"
#include "render/frame.hpp"
#include "render/magnify.hpp"
#include "render/primitives.hpp"
#include "render/rows.hpp"
#include "render/window.hpp"
#include "scheduler/idle.hpp"
#include "scheduler/power_watch.hpp"
#include "telemetry/nvml_reader.hpp"
#include "telemetry/utf8.hpp"

namespace ostrel {

namespace {

extern "C" void on_signal(int) {
  _signal_pending.store(true);
  // After the flag: the wait this ends, or the next one, returns to a pass that sees it.
  window::interrupt_wait();
}

std::string monitoring_list() {
  std::string list;
  for (const NVMLReader &r : g_state.gpu_readers) {
    if (!list.empty())
      list += ", ";
    list += std::to_string(r.gpu_index) + "(" + encode_utf8(r.name) + ")";
  }
  return list;
}

} // namespace

void shutdown() {
  if (g_state._request_close)
    return;
  g_state._request_close = true;
  window::leave_main_loop();
}

void on_close() {
  shutdown();
}

void cleanup_once() {
  if (g_state._cleaned_up)
    return;
  g_state._cleaned_up = true;
  NVMLManager::shutdown();
  log_message(LogLevel::INFO, "Exiting.");
}

void on_display_lost(const char *display_name) {
  logf(LogLevel::ERROR, "Lost the connection to the X display %s.", display_name);
  cleanup_once();
  // Nothing more can be drawn, and Xlib must not be entered again: end here. A close that was
  // already asked for (a signal at log-out, say) still ends as asked.
  std::_Exit(g_state._request_close || _signal_pending.load() ? 0 : 1);
}

void on_window_failure(const char *message) {
  log_message(LogLevel::ERROR, message);
  cleanup_once();
  // FreeGLUT cannot go on, and its own clean-up would touch a half-made window: end here.
  std::_Exit(1);
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: an interrupted sleep ends early, which is what we want
  sigaction(SIGINT, &sa, nullptr); // failure leaves the default action; nothing to do
  sigaction(SIGTERM, &sa, nullptr);
}

int run_main(int argc, char **argv) {
  RunState &st = g_state;
  const Options opts = parse_args(argc, argv);
  setup_logging(opts.verbose);
  apply_settings(opts);

  int count = 0;
  std::string error;
  if (NVMLManager::init(error)) {
    count = NVMLManager::device_count();
  } else {
    logf(LogLevel::ERROR, "NVML initialization failed: %s", error.c_str());
    st._start_cause = StartCause{NVMLManager::last_open_code, error};
  }
  st._gpu_indices = select_gpu_indices(opts, count);

  const int panels = static_cast<int>(st._gpu_indices.size());
  const double asked = st.BASE_SCALE;
  st.BASE_SCALE = fit_scale(asked, panels);
  st.LINES_ONEBLOCK = compute_lines_oneblock();
  const PanelSizes sizes = size_rule(st.LINES_ONEBLOCK, st.BASE_SCALE, panels);
  if (sizes.cut) {
    logf(LogLevel::WARNING,
         "--scale %g would make the window larger than %d pixels; using %g, the minimum, and "
         "the window is cut: %d of the %d panels fit.",
         asked, MAX_WINDOW_SIDE, st.BASE_SCALE, MAX_WINDOW_SIDE / sizes.per_gpu_height, panels);
  } else if (st.BASE_SCALE < asked) {
    logf(LogLevel::WARNING, "--scale %g would make the window larger than %d pixels; using %g.",
         asked, MAX_WINDOW_SIDE, st.BASE_SCALE);
  }
  st.PER_GPU_HEIGHT = sizes.per_gpu_height;
  st.WINDOW_W = sizes.window_w;
  st.WINDOW_H = sizes.window_h;

  window::on_failure(on_window_failure);
  window::on_display_lost(on_display_lost);
  const window::Desktop desktop = window::read_desktop();
  const DisplayScale ds =
      choose_display_scale(desktop.xft_dpi, st.WINDOW_W, st.WINDOW_H, desktop.screen_w);
  if (ds.warning)
    log_message(LogLevel::WARNING, *ds.warning);
  st.DISPLAY_SCALE = ds.scale;
  window::open(argc, argv, st.DISPLAY_SCALE * st.WINDOW_W, st.DISPLAY_SCALE * st.WINDOW_H,
               WINDOW_TITLE);
  if (st.DISPLAY_SCALE > 1) {
    // Only a context can tell whether it can magnify; the window shrinks back if not.
    if (const std::string why = magnify::prepare(st.WINDOW_W, st.WINDOW_H, st.DISPLAY_SCALE);
        !why.empty()) {
      logf(LogLevel::WARNING,
           "Display scale %d (%s) cannot be shown: %s. The window is %d x %d, at display scale 1.",
           st.DISPLAY_SCALE, ds.source.c_str(), why.c_str(), st.WINDOW_W, st.WINDOW_H);
      st.DISPLAY_SCALE = 1;
      window::resize(st.WINDOW_W, st.WINDOW_H);
    } else if (ds.info) {
      log_message(LogLevel::INFO, *ds.info);
    }
  } else if (ds.info) {
    log_message(LogLevel::INFO, *ds.info); // asked for more than the screen takes
  }
  // The texts' scissor boxes are in window pixels, so the frame follows a window resized by
  // its user or a tiling window manager at every display scale.
  window::follow_size(st.DISPLAY_SCALE <= 1);
  // The idle pass's sleep ends at once when the window has input, so keys are not held up.
  g_clocks.sleep = window::wait_for_input;

  st.gpu_readers.clear();
  st.gpu_samples.clear();
  st._prev_for_redraw.clear();
  st._drawn_read_at.clear();
  if (count == 0) {
    log_message(LogLevel::ERROR, "No NVIDIA GPUs detected or NVML unavailable.");
    if (!st._start_cause)
      st._start_cause = StartCause{}; // NVML started, and counted none
  } else {
    for (const int index : st._gpu_indices) {
      NVMLReader reader(index);
      const GPUSample first = reader.init();
      st._drawn_read_at.push_back(reader.read_at);
      st.gpu_readers.push_back(std::move(reader));
      st.gpu_samples.push_back(first);
      st._prev_for_redraw.push_back(first);
    }
    logf(LogLevel::INFO, "Monitoring GPUs: %s", monitoring_list().c_str());
    if (const auto warning =
            screen_fit_warning({st.WINDOW_H, window::screen_height(), st.PER_GPU_HEIGHT,
                                st.BASE_SCALE, st._gpu_indices, st.DISPLAY_SCALE}))
      log_message(LogLevel::WARNING, *warning);
    power_watch_setup();
  }

  window::set_callbacks({display, keyboard, on_close});
  window::show_cursor(st.CURSOR_VISIBLE);
  init_gl();
  install_signal_handlers();
  window::run_main_loop(idle);
  cleanup_once();
  return 0;
}

} // namespace ostrel
