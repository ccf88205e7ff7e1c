// When OpenGL cannot start, as over ssh -X or on a server without GLX: one ERROR line of the
// viewer's own that says what to do, one clean-up, status 1, and nothing of Xlib's or FreeGLUT's
// on standard error. And where the X server allows indirect GLX (+iglx), the viewer starts and
// quits as usual. Each case gets an Xvfb of its own kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

const char *ONE_GPU = R"({"gpus": [{"name": "Probe", "utilization_gpu": 50,
  "utilization_memory": 10, "temperature_c": 88, "slowdown_temp_c": 90,
  "power_usage_mw": 100000, "enforced_power_limit_mw": 200000, "fan_speed_pct": 40,
  "memory_used_bytes": 6442450944, "memory_total_bytes": 25769803776}]})";

// The viewer ends by itself with status 1, and its whole log is NVML's start, `error`, NVML's
// shutdown and "Exiting.".
void expect_failed_start(e2e::Viewer &v, const std::string &error) {
  const auto status = v.wait_exit(20);
  ASSERT_TRUE(status.has_value()) << "the viewer did not end\n" << v.log();
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(1)) << v.log();
  const std::vector<std::string> expected = {"INFO: NVML initialized", "ERROR: " + error,
                                             "INFO: NVML shutdown", "INFO: Exiting."};
  EXPECT_EQ(v.messages(), expected) << v.log();
}

e2e::RunOptions run(std::vector<std::pair<std::string, std::string>> env = {},
                    std::vector<std::string> unset = {}) {
  auto opts = e2e::run_options({"--no-smooth"}, ONE_GPU);
  opts.extra_env = std::move(env);
  opts.unset_env = std::move(unset);
  return opts;
}

TEST(OpenGLStart, XServerWithoutGlx) {
  const std::string display = e2e::restart_xvfb({"-extension", "GLX"});
  auto v = e2e::Viewer::start(run());
  expect_failed_start(*v, "Cannot draw on the X display '" + display +
                              "': its X server has no GLX extension, which OpenGL needs. Enable "
                              "GLX there (Xorg loads it by default), or run Ostrel on a display "
                              "that has it.");
}

// What ssh -X to a desktop gives when the program's libGL draws through the X protocol and the
// desktop's X server keeps to its default of refusing indirect GLX.
TEST(OpenGLStart, IndirectContextRefused) {
  const std::string display = e2e::restart_xvfb({});
  auto v = e2e::Viewer::start(run({{"LIBGL_ALWAYS_INDIRECT", "1"}}));
  expect_failed_start(*v, "Cannot draw on the X display '" + display +
                              "': its X server refuses indirect GLX, which OpenGL uses when "
                              "drawing from another machine (ssh -X). Start that X server with "
                              "+iglx, or run Ostrel on the machine that has the screen.");
}

TEST(OpenGLStart, NoDisplay) {
  const std::string absent = e2e::unused_display();
  struct Case {
    const char *what;
    e2e::RunOptions run;
    std::string error;
  };
  const Case cases[] = {
      {"DISPLAY unset", run({}, {"DISPLAY"}),
       "Cannot open a window: no X display is named (DISPLAY is not set). Run Ostrel in a "
       "graphical session, or log in with ssh -X, which sets DISPLAY."},
      {"DISPLAY naming no X server", run({{"DISPLAY", absent}}),
       "Cannot open a window on the X display '" + absent +
           "': no X server answers there, or it does not let this user in. Check DISPLAY, or run "
           "Ostrel in a graphical session or over ssh -X."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto v = e2e::Viewer::start(c.run);
    expect_failed_start(*v, c.error);
  }
}

// The same client, with the X server allowing indirect GLX: the window opens as usual and q ends
// the run cleanly. Its frame is not compared: Debian 12's Xvfb makes indirect contexts but its GL
// draws nothing into them (LIBGL_ALWAYS_INDIRECT=1 glxinfo shows empty OpenGL strings), so the
// window stays black. The frame itself is checked on the usual direct path (test_pixels).
TEST(OpenGLStart, IndirectContextAllowed) {
  e2e::restart_xvfb({"+iglx"});
  auto v = e2e::Viewer::start(run({{"LIBGL_ALWAYS_INDIRECT", "1"}}));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 260));
  ASSERT_TRUE(v->type_char('q'));
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
  const std::vector<std::string> expected = {
      "INFO: NVML initialized", "INFO: NVML ready for GPU 0 (Probe)",
      "INFO: Monitoring GPUs: 0(Probe)", "INFO: NVML shutdown", "INFO: Exiting."};
  EXPECT_EQ(v->messages(), expected) << v->log();
}

} // namespace
