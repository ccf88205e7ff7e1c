#include "app/lifecycle.hpp"

#include <GL/freeglut.h>

#include <csignal>
#include <string>

#include "app/cli.hpp"
#include "app/log.hpp"
#include "app/state.hpp"
#include "input/keyboard.hpp"
#include "render/frame.hpp"
#include "render/primitives.hpp"
#include "render/rows.hpp"
#include "scheduler/idle.hpp"
#include "telemetry/nvml_reader.hpp"
#include "telemetry/utf8.hpp"

namespace ostrel {

namespace {

extern "C" void on_signal(int) {
  _signal_pending.store(true);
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
  glutLeaveMainLoop();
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

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: an interrupted sleep ends early, which is what we want
  sigaction(SIGINT, &sa, nullptr); // failure leaves the default action; nothing to do
  sigaction(SIGTERM, &sa, nullptr);
}

int run_main(int argc, char **argv) {
  // The NVML access layer is compiled into the program, so the check for its presence that
  // would stand here always passes.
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
  }
  st._gpu_indices = select_gpu_indices(opts, count);

  st.LINES_ONEBLOCK = compute_lines_oneblock();
  const PanelSizes sizes =
      size_rule(st.LINES_ONEBLOCK, st.BASE_SCALE, static_cast<int>(st._gpu_indices.size()));
  st.PER_GPU_HEIGHT = sizes.per_gpu_height;
  st.WINDOW_W = sizes.window_w;
  st.WINDOW_H = sizes.window_h;

  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
  glutInitWindowSize(st.WINDOW_W, st.WINDOW_H);
  glutInitWindowPosition(100, 100);
  glutCreateWindow(WINDOW_TITLE);
  // Return from the main loop when the window is closed, so that the clean-up runs.
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);

  st.gpu_readers.clear();
  st.gpu_samples.clear();
  st._prev_for_redraw.clear();
  if (count == 0) {
    log_message(LogLevel::ERROR, "No NVIDIA GPUs detected or NVML unavailable.");
  } else {
    for (const int index : st._gpu_indices) {
      NVMLReader reader(index);
      const GPUSample first = reader.init();
      st.gpu_readers.push_back(std::move(reader));
      st.gpu_samples.push_back(first);
      st._prev_for_redraw.push_back(first);
    }
    logf(LogLevel::INFO, "Monitoring GPUs: %s", monitoring_list().c_str());
  }

  glutDisplayFunc(display);
  glutKeyboardFunc(keyboard);
  glutWMCloseFunc(on_close);
  glutSetCursor(st.CURSOR_VISIBLE ? GLUT_CURSOR_LEFT_ARROW : GLUT_CURSOR_NONE);
  init_gl();
  install_signal_handlers();
  glutIdleFunc(idle);
  glutMainLoop();
  cleanup_once();
  return 0;
}

} // namespace ostrel
