// The program's start-up through the recording GL stand-in and the in-process NVML: the window
// GLUT is asked for, which callback goes where and in what order they are handed over, the log
// of a run whose main loop returns at once, and the signal handlers left behind.
#include "app/lifecycle.hpp"
#include "support/gtest_compat.hpp"

#include <GL/freeglut.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "input/keyboard.hpp"
#include "log_lines.hpp"
#include "render/frame.hpp"
#include "scheduler/idle.hpp"
#include "support/fake_nvml.hpp"
#include "support/test_env.hpp"

namespace {

using fakenvml::FakeNvml;

// A call as text, "glutInitWindowSize(600, 480)", so that a wrong order reads plainly.
std::string show(std::string_view fn, std::initializer_list<double> args) {
  std::ostringstream s;
  s << fn << "(";
  const char *sep = "";
  for (const double a : args) {
    s << sep << a;
    sep = ", ";
  }
  s << ")";
  return s.str();
}

std::string show(const glrec::Call &c) {
  std::ostringstream s;
  s << c.fn << "(";
  for (int i = 0; i < c.n; ++i)
    s << (i ? ", " : "") << c.a[i];
  s << ")";
  return s.str();
}

// The recorded calls whose order the start-up must keep; the clear colour and the identity
// matrices are left out.
std::vector<std::string> startup_calls() {
  static const std::set<std::string_view> kept = {
      "glutInit",         "glutInitDisplayMode", "glutInitWindowSize", "glutInitWindowPosition",
      "glutCreateWindow", "glutSetOption",       "glutDisplayFunc",    "glutKeyboardFunc",
      "glutWMCloseFunc",  "glutSetCursor",       "glMatrixMode",       "gluOrtho2D",
      "glutIdleFunc",     "glutMainLoop",
  };
  std::vector<std::string> out;
  for (const glrec::Call &c : glrec::calls())
    if (kept.count(c.fn))
      out.push_back(show(c));
  return out;
}

std::vector<std::string> expected_startup(int w, int h) {
  return {
      show("glutInit", {}),
      show("glutInitDisplayMode", {GLUT_DOUBLE | GLUT_RGB}),
      show("glutInitWindowSize", {double(w), double(h)}),
      show("glutInitWindowPosition", {100, 100}),
      show("glutCreateWindow", {}),
      // Closing the window returns from the main loop, so that the clean-up runs.
      show("glutSetOption", {GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS}),
      show("glutDisplayFunc", {}),
      show("glutKeyboardFunc", {}),
      show("glutWMCloseFunc", {}),
      // Hidden before the first frame can be drawn.
      show("glutSetCursor", {GLUT_CURSOR_NONE}),
      show("glMatrixMode", {GL_PROJECTION}),
      show("gluOrtho2D", {0, double(w), 0, double(h)}),
      show("glMatrixMode", {GL_MODELVIEW}),
      show("glutIdleFunc", {}),
      show("glutMainLoop", {}),
  };
}

int run_main(std::vector<std::string> args) {
  args.insert(args.begin(), "ostrel");
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return ostrel::run_main(static_cast<int>(args.size()), argv.data());
}

void named_gpus(FakeNvml &fake, std::initializer_list<const char *> names) {
  fake.gpus.clear();
  for (const char *name : names) {
    fakenvml::FakeGpu g;
    g.name = {name};
    fake.gpus.push_back(std::move(g));
  }
}

// The log of a run on `n` GPUs without names, after `warning`.
std::vector<std::string> unnamed_gpus_log(int n, const std::string &warning) {
  std::vector<std::string> log = {"INFO: NVML initialized", warning};
  std::string monitored;
  for (int i = 0; i < n; ++i) {
    const std::string name = "GPU " + std::to_string(i);
    log.push_back("INFO: NVML ready for GPU " + std::to_string(i) + " (" + name + ")");
    monitored += (i ? ", " : "") + std::to_string(i) + "(" + name + ")";
  }
  log.push_back("INFO: Monitoring GPUs: " + monitored);
  log.push_back("INFO: NVML shutdown");
  log.push_back("INFO: Exiting.");
  return log;
}

class LifecycleTest : public ::testing::Test {
protected:
  // run_main installs handlers for both signals; the test program gets its own back.
  void SetUp() override {
    sigaction(SIGINT, nullptr, &saved_int_);
    sigaction(SIGTERM, nullptr, &saved_term_);
    testenv::enter();
  }
  void TearDown() override {
    FakeNvml::uninstall();
    testenv::leave();
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGTERM, &saved_term_, nullptr);
  }

  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
};

struct StartCase {
  const char *what;
  std::vector<std::string> args;
  void (*setup)(FakeNvml &);
  int window_w, window_h;
  std::vector<std::string> log;
};

TEST_F(LifecycleTest, StartUpOpensTheWindowRegistersCallbacksInOrderAndLogs) {
  const StartCase cases[] = {
      {"two GPUs",
       {},
       [](FakeNvml &f) {
         named_gpus(f, {"Alpha", "Beta"});
       },
       600,
       480,
       {"INFO: NVML initialized", "INFO: NVML ready for GPU 0 (Alpha)",
        "INFO: NVML ready for GPU 1 (Beta)", "INFO: Monitoring GPUs: 0(Alpha), 1(Beta)",
        "INFO: NVML shutdown", "INFO: Exiting."}},
      // One panel is 600 wide at scale 1, so the largest scale of six digits that keeps the
      // width at 32767 after truncation is 54.6133; the height is 260 × 54.6133 = 14199.5.
      {"--scale 120 fitted to X's largest window",
       {"--scale", "120"},
       [](FakeNvml &f) { named_gpus(f, {"Alpha"}); },
       32767,
       14199,
       {"INFO: NVML initialized",
        "WARNING: --scale 120 would make the window larger than 32767 pixels; using 54.6133.",
        "INFO: NVML ready for GPU 0 (Alpha)", "INFO: Monitoring GPUs: 0(Alpha)",
        "INFO: NVML shutdown", "INFO: Exiting."}},
      // At 0.5, the smallest scale, a panel is 120 high: 274 of them need 32880 pixels.
      {"274 GPUs, more than the smallest scale fits",
       {},
       [](FakeNvml &f) { f.gpus.resize(274); },
       300,
       32767,
       unnamed_gpus_log(274, "WARNING: --scale 1 would make the window larger than 32767 pixels; "
                             "using 0.5, the minimum, and the window is cut: 273 of the 274 "
                             "panels fit.")},
      {"NVML failing to start",
       {},
       [](FakeNvml &f) { f.init_rc = NVML_ERROR_DRIVER_NOT_LOADED; },
       600,
       260,
       {"ERROR: NVML initialization failed: " + FakeNvml::error_text(NVML_ERROR_DRIVER_NOT_LOADED),
        "ERROR: No NVIDIA GPUs detected or NVML unavailable.", "INFO: Exiting."}},
  };
  for (const StartCase &c : cases) {
    SCOPED_TRACE(c.what);
    testenv::enter();
    FakeNvml fake(0);
    c.setup(fake);
    fake.install();

    // The recording main loop returns at once, as after a close request.
    EXPECT_EQ(run_main(c.args), 0);

    EXPECT_EQ(startup_calls(), expected_startup(c.window_w, c.window_h));
    const glrec::GlutState &glut = glrec::glut();
    EXPECT_EQ(glut.display_func, &ostrel::display);
    EXPECT_EQ(glut.keyboard_func, &ostrel::keyboard);
    EXPECT_EQ(glut.close_func, &ostrel::on_close);
    EXPECT_EQ(glut.idle_func, &ostrel::idle);
    EXPECT_EQ(testenv::log_messages(), c.log);

    // Both signals only set the flag the next idle pass acts on.
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      ASSERT_NE(now.sa_handler, SIG_DFL) << "the signal would end the test program";
      ASSERT_NE(now.sa_handler, SIG_IGN);
      ostrel::_signal_pending = false;
      raise(sig);
      EXPECT_TRUE(ostrel::_signal_pending);
    }
    FakeNvml::uninstall();
  }
}

// The display going away under a running viewer: one ERROR line naming it, the usual clean-up,
// and an end without returning into Xlib, with status 1, or 0 when a close was already asked
// for. Each case runs in a child process, whose log goes to standard error.
TEST_F(LifecycleTest, LostDisplayLogsCleansUpAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct LostCase {
    const char *what;
    bool session_open;
    bool close_requested;
    bool signal_pending;
    int status;
    const char *log;
  };
  const LostCase cases[] = {
      {"running", true, false, false, 1,
       "ERROR: Lost the connection to the X display :7\\.\n"
       "[^\n]* INFO: NVML shutdown\n[^\n]* INFO: Exiting\\.\n$"},
      {"no NVML session", false, false, false, 1,
       "ERROR: Lost the connection to the X display :7\\.\n[^\n]* INFO: Exiting\\.\n$"},
      {"closing already", true, true, false, 0, "INFO: NVML shutdown\n[^\n]* INFO: Exiting\\."},
      {"a signal not yet acted on", true, false, true, 0, "INFO: Exiting\\."},
  };
  for (const LostCase &c : cases) {
    SCOPED_TRACE(c.what);
    testenv::enter();
    FakeNvml fake(1);
    fake.install();
    ostrel::set_log_sink(nullptr);
    ostrel::NVMLManager::_inited = c.session_open;
    ostrel::g_state._request_close = c.close_requested;
    ostrel::_signal_pending = c.signal_pending;
    EXPECT_EXIT(ostrel::on_display_lost(":7"), testing::ExitedWithCode(c.status), c.log);
    ostrel::_signal_pending = false;
    FakeNvml::uninstall();
  }
}

// FreeGLUT giving up while it makes the window (the recording glutCreateWindow reports what
// FreeGLUT would): one ERROR line that says what failed and what to do, the usual clean-up, and
// status 1, without returning into FreeGLUT. Each case runs in a child process.
TEST_F(LifecycleTest, WindowThatCannotBeMadeIsOneErrorOneCleanUpAndStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct FailCase {
    const char *what;
    void (*freeglut)();
    std::string error;
  };
  // The display name that the messages without one of FreeGLUT's use; no X server answers there.
  const std::string display = ":65533";
  const FailCase cases[] = {
      {"no display named", [] { glrec::report_error("failed to open display '%s'", ""); },
       "ERROR: Cannot open a window: no X display is named (DISPLAY is not set). Run Ostrel in a "
       "graphical session, or log in with ssh -X, which sets DISPLAY."},
      {"no X server at the display",
       [] { glrec::report_error("failed to open display '%s'", ":9"); },
       "ERROR: Cannot open a window on the X display ':9': no X server answers there, or it does "
       "not let this user in. Check DISPLAY, or run Ostrel in a graphical session or over ssh -X."},
      {"no GLX",
       [] { glrec::report_error("OpenGL GLX extension not supported by display '%s'", ":9"); },
       "ERROR: Cannot draw on the X display ':9': its X server has no GLX extension, which OpenGL "
       "needs. Enable GLX there (Xorg loads it by default), or run Ostrel on a display that has "
       "it."},
      {"no context",
       [] {
         glrec::report_error("Unable to create OpenGL %d.%d context (flags %x, profile %x)", 1, 0,
                             0, 0);
       },
       "ERROR: Cannot draw on the X display '" + display +
           "': no OpenGL context could be made (Unable to create OpenGL 1.0 context (flags 0, "
           "profile 0)). Check its OpenGL driver with glxinfo -B, or run Ostrel on the machine "
           "that has the screen."},
      {"no visual",
       [] {
         glrec::report_error(" ERROR:  Internal error <%s> in function %s",
                             "FBConfig with necessary capabilities not found", "fgOpenWindow");
       },
       "ERROR: Cannot draw on the X display '" + display +
           "': it offers no double-buffered RGB visual for OpenGL (FBConfig with necessary "
           "capabilities not found). Run Ostrel on a display with 24-bit colour and GLX."},
      {"anything else",
       [] { glrec::report_error("Failed to allocate memory in %s", "fghCircleTable"); },
       "ERROR: FreeGLUT stopped: Failed to allocate memory in fghCircleTable."},
  };
  const char *saved = std::getenv("DISPLAY");
  const std::string saved_display = saved ? saved : "";
  setenv("DISPLAY", display.c_str(), 1);
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.what);
    testenv::enter();
    FakeNvml fake(0);
    named_gpus(fake, {"Alpha"});
    fake.install();
    ostrel::set_log_sink(nullptr);
    glrec::glut().on_create_window = c.freeglut;
    const std::vector<std::string> expected = {"INFO: NVML initialized", c.error,
                                               "INFO: NVML shutdown", "INFO: Exiting."};
    EXPECT_EXIT(run_main({}), testing::ExitedWithCode(1),
                testing::ResultOf(loglines::messages, testing::ElementsAreArray(expected)));
    FakeNvml::uninstall();
  }
  if (saved)
    setenv("DISPLAY", saved_display.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

// A FreeGLUT warning is a WARNING line of the log, and the start goes on.
TEST_F(LifecycleTest, FreeGlutWarningIsALogLine) {
  FakeNvml fake(0);
  named_gpus(fake, {"Alpha"});
  fake.install();
  glrec::glut().on_create_window = [] { glrec::report_warning("Unknown cursor type: %d", 7); };
  EXPECT_EQ(run_main({}), 0);
  EXPECT_EQ(testenv::count_message("WARNING: FreeGLUT: Unknown cursor type: 7"), 1);
  EXPECT_EQ(testenv::count_message("INFO: Exiting."), 1);
}

// The screen's height comes from FreeGLUT after the window is opened; a window taller than it
// gives one WARNING after the monitoring line, and one that fits (or an unknown height) none.
TEST_F(LifecycleTest, WindowTallerThanTheScreenIsOneWarning) {
  const struct {
    int gpus, screen_h;
    long warnings;
    int display_scale = 1; // from the desktop's Xft.dpi
  } cases[] = {{8, 1080, 1},
               {4, 1200, 0},
               {4, 960, 0},
               {5, 1199, 1},
               {8, 0, 0},
               // Doubled, four panels are 1920 pixels of the screen's, not 960.
               {4, 1080, 1, 2},
               {2, 1080, 0, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.gpus << " GPUs, screen " << c.screen_h
                                    << ", display scale " << c.display_scale);
    testenv::enter();
    glrec::glut().screen_height = c.screen_h;
    if (c.display_scale > 1) {
      glrec::glut().display = true;
      glrec::glut().resources = "Xft.dpi: " + std::to_string(96 * c.display_scale) + "\n";
      glrec::glut().screen_width = 1920;
    }
    FakeNvml fake(c.gpus);
    fake.install();
    EXPECT_EQ(run_main({}), 0);
    const std::vector<std::string> log = testenv::log_messages();
    long warnings = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind("WARNING: ", 0) != 0)
        continue;
      ++warnings;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(log[i - 1].rfind("INFO: Monitoring GPUs: ", 0), 0u) << log[i - 1];
      const std::string at_scale =
          c.display_scale > 1 ? " at display scale " + std::to_string(c.display_scale) : "";
      EXPECT_NE(log[i].find("The window is " + std::to_string(c.gpus * 240 * c.display_scale) +
                            " pixels high" + at_scale + ", the screen " +
                            std::to_string(c.screen_h)),
                std::string::npos)
          << log[i];
    }
    EXPECT_EQ(warnings, c.warnings);
    // FreeGLUT knows the screen only once the window is opened.
    int created = -1, asked = -1;
    const std::vector<glrec::Call> &calls = glrec::calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (std::string_view(calls[i].fn) == "glutCreateWindow")
        created = static_cast<int>(i);
      if (std::string_view(calls[i].fn) == "glutGet" && calls[i].a[0] == GLUT_SCREEN_HEIGHT &&
          asked < 0)
        asked = static_cast<int>(i);
    }
    EXPECT_GT(asked, created) << "the screen's height asked before the window was opened";
    EXPECT_GE(created, 0);
    FakeNvml::uninstall();
  }
}

// The first recorded call of `fn`, as text; empty when there is none.
std::string first_call(std::string_view fn) {
  for (const glrec::Call &c : glrec::calls())
    if (c.fn == fn)
      return show(c);
  return "";
}

// The desktop's scale at start-up, through the recorder's display and context: the window made
// N times the frame, the texture the context can have, and back to the frame's size with one
// WARNING where the context cannot magnify.
TEST_F(LifecycleTest, DisplayScaleSizesTheWindowOrFallsBackToTheFrameWithAWarning) {
  const std::string dpi192 = "Display scale 2 (Xft.dpi 192)";
  const std::string frame_back = " The window is 600 x 260, at display scale 1.";
  const struct {
    const char *what;
    std::optional<std::string> resources;
    const char *gl_version;
    const char *gl_extensions;
    int max_texture;
    unsigned tex_error;
    int scale;                    // as start-up leaves it
    std::string created;          // glutInitWindowSize
    std::string texture;          // glTexImage2D; empty: none made
    std::string reshape;          // glutReshapeWindow; empty: none
    std::vector<std::string> log; // between "NVML initialized" and the first "NVML ready"
  } cases[] = {
      {"no resources",
       std::nullopt,
       "4.5",
       "",
       16384,
       0,
       1,
       show("glutInitWindowSize", {600, 260}),
       "",
       "",
       {}},
      {"Xft.dpi 96",
       "Xft.dpi: 96\n",
       "4.5",
       "",
       16384,
       0,
       1,
       show("glutInitWindowSize", {600, 260}),
       "",
       "",
       {}},
      {"Xft.dpi 192",
       "Xft.dpi: 192\n",
       "4.5",
       "",
       16384,
       0,
       2,
       show("glutInitWindowSize", {1200, 520}),
       show("glTexImage2D", {GL_RGB8, 600, 260, 0}),
       "",
       {"INFO: " + dpi192 + ": the window is 1200 x 520."}},
      {"OpenGL 1.4: a power of two",
       "Xft.dpi: 144\n",
       "1.4 (2.1 Mesa 22.3.6)",
       "GL_ARB_multitexture",
       16384,
       0,
       2,
       show("glutInitWindowSize", {1200, 520}),
       show("glTexImage2D", {GL_RGB8, 1024, 512, 0}),
       "",
       {"INFO: Display scale 2 (Xft.dpi 144): the window is 1200 x 520."}},
      {"OpenGL 1.4 with textures of any size",
       "Xft.dpi: 144\n",
       "1.4",
       "GL_ARB_multitexture GL_ARB_texture_non_power_of_two",
       16384,
       0,
       2,
       show("glutInitWindowSize", {1200, 520}),
       show("glTexImage2D", {GL_RGB8, 600, 260, 0}),
       "",
       {"INFO: Display scale 2 (Xft.dpi 144): the window is 1200 x 520."}},
      {"largest texture too small",
       "Xft.dpi: 192\n",
       "1.4",
       "GL_ARB_texture_non_power_of_two_x",
       512,
       0,
       1,
       show("glutInitWindowSize", {1200, 520}),
       "",
       show("glutReshapeWindow", {600, 260}),
       {"WARNING: " + dpi192 +
        " cannot be shown: the frame, 600 x 260, needs a 1024 x 512 texture, larger than "
        "OpenGL's largest here, 512 x 512." +
        frame_back}},
      {"texture refused",
       "Xft.dpi: 192\n",
       "4.5",
       "",
       16384,
       GL_OUT_OF_MEMORY,
       1,
       show("glutInitWindowSize", {1200, 520}),
       show("glTexImage2D", {GL_RGB8, 600, 260, 0}),
       show("glutReshapeWindow", {600, 260}),
       {"WARNING: " + dpi192 +
        " cannot be shown: OpenGL could not make a 600 x 260 texture (GL error 0x0505)." +
        frame_back}},
      {"OpenGL 1.0",
       "Xft.dpi: 192\n",
       "1.0",
       "",
       16384,
       0,
       1,
       show("glutInitWindowSize", {1200, 520}),
       "",
       show("glutReshapeWindow", {600, 260}),
       {"WARNING: " + dpi192 +
        " cannot be shown: OpenGL 1.0 cannot copy the frame into a texture, which needs 1.1." +
        frame_back}},
      {"3 wider than the screen",
       "Xft.dpi: 288\n",
       "4.5",
       "",
       16384,
       0,
       2,
       show("glutInitWindowSize", {1200, 520}),
       show("glTexImage2D", {GL_RGB8, 600, 260, 0}),
       "",
       {"INFO: Display scale 2 (Xft.dpi 288 asks for 3, but the window would be wider than the "
        "screen's 1600 pixels): the window is 1200 x 520."}},
      {"not a number",
       "Xft.dpi: big\n",
       "4.5",
       "",
       16384,
       0,
       1,
       show("glutInitWindowSize", {600, 260}),
       "",
       "",
       {"WARNING: The X resource Xft.dpi is 'big', not a positive number of dots per inch: the "
        "window is drawn at display scale 1."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testenv::enter();
    glrec::GlutState &glut = glrec::glut();
    glut.display = true;
    glut.resources = c.resources;
    glut.screen_width = 1600;
    glut.gl_version = c.gl_version;
    glut.gl_extensions = c.gl_extensions;
    glut.max_texture_size = c.max_texture;
    glut.tex_image_error = c.tex_error;
    FakeNvml fake(0);
    named_gpus(fake, {"Alpha"});
    fake.install();
    EXPECT_EQ(run_main({}), 0);
    EXPECT_EQ(ostrel::g_state.DISPLAY_SCALE, c.scale);
    EXPECT_EQ(first_call("glutInitWindowSize"), c.created);
    EXPECT_EQ(first_call("glTexImage2D"), c.texture);
    EXPECT_EQ(first_call("glutReshapeWindow"), c.reshape);
    // The window's size is followed at every scale: the texts' scissor boxes need it.
    EXPECT_NE(glrec::glut().reshape_func, nullptr);
    EXPECT_EQ(glrec::glut().displays_open, 0) << "the desktop's connection is left open";
    std::vector<std::string> log = {"INFO: NVML initialized"};
    log.insert(log.end(), c.log.begin(), c.log.end());
    for (const char *line :
         {"INFO: NVML ready for GPU 0 (Alpha)", "INFO: Monitoring GPUs: 0(Alpha)",
          "INFO: NVML shutdown", "INFO: Exiting."})
      log.emplace_back(line);
    EXPECT_EQ(testenv::log_messages(), log);
    // The frame keeps its own projection at every scale.
    EXPECT_EQ(first_call("gluOrtho2D"), show("gluOrtho2D", {0, 600, 0, 260}));
    FakeNvml::uninstall();
  }
}

// What start-up met is kept for the window: NVML's code and text when it could not start, and
// the "found none" cause when it started and counted no GPU; nothing while GPUs are shown.
TEST_F(LifecycleTest, TheCauseOfAnEmptyWindowIsKept) {
  const struct {
    const char *what;
    nvmlReturn_t init_rc;
    int gpus;
    std::optional<ostrel::StartCause> cause;
  } cases[] = {
      {"version mismatch", NVML_ERROR_LIB_RM_VERSION_MISMATCH, 0,
       ostrel::StartCause{NVML_ERROR_LIB_RM_VERSION_MISMATCH,
                          FakeNvml::error_text(NVML_ERROR_LIB_RM_VERSION_MISMATCH)}},
      {"no permission", NVML_ERROR_NO_PERMISSION, 2,
       ostrel::StartCause{NVML_ERROR_NO_PERMISSION,
                          FakeNvml::error_text(NVML_ERROR_NO_PERMISSION)}},
      {"no GPU", NVML_SUCCESS, 0, ostrel::StartCause{NVML_SUCCESS, ""}},
      {"two GPUs", NVML_SUCCESS, 2, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testenv::enter();
    FakeNvml fake(c.gpus);
    fake.init_rc = c.init_rc;
    fake.install();
    EXPECT_EQ(run_main({}), 0);
    const auto &got = ostrel::g_state._start_cause;
    ASSERT_EQ(got.has_value(), c.cause.has_value());
    if (got) {
      EXPECT_EQ(got->code, c.cause->code);
      EXPECT_EQ(got->text, c.cause->text);
    }
    FakeNvml::uninstall();
  }
}

} // namespace
