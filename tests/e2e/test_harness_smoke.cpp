// Checks the end-to-end harness against a window and processes of its own, so that a failing
// viewer test can be trusted to be about the viewer.
#include "e2e.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kTitle[] = "e2e harness smoke";

// A plain client window, as another program on the display would make it.
class OwnWindow : public ::testing::Test {
protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(e2e::xvfb_display().c_str());
    ASSERT_NE(dpy_, nullptr);
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 40, 30, 200, 100, 0, 0, 0x336699);
    XStoreName(dpy_, win_, kTitle);
    const long pid = getpid();
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&pid), 1);
    XSelectInput(dpy_, win_, ExposureMask | KeyPressMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    ASSERT_TRUE(e2e::wait_until([&] { return XCheckTypedWindowEvent(dpy_, win_, Expose, &ev); }));
    // A red 10x10 square in the bottom-left corner tells the two row orders apart.
    GC gc = XCreateGC(dpy_, win_, 0, nullptr);
    XSetForeground(dpy_, gc, 0xff0000);
    XFillRectangle(dpy_, win_, gc, 0, 90, 10, 10);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void TearDown() override {
    if (dpy_)
      XCloseDisplay(dpy_);
  }

  // The next event of `type` for our window, polled so that a lost event cannot hang the test.
  bool next_event(int type, XEvent *ev) {
    return e2e::wait_until([&] {
      XSync(dpy_, False);
      return XCheckTypedWindowEvent(dpy_, win_, type, ev) != 0;
    });
  }

  // The text of the next key press, skipping the presses of modifier keys themselves.
  std::string next_key_text() {
    for (;;) {
      XEvent ev;
      if (!next_event(KeyPress, &ev))
        return "<no key event>";
      char buf[8] = {};
      KeySym sym = NoSymbol;
      const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (!IsModifierKey(sym))
        return std::string(buf, static_cast<std::size_t>(n));
    }
  }

  Display *dpy_ = nullptr;
  Window win_ = 0;
};

TEST_F(OwnWindow, IsFoundByExactTitleAndOwner) {
  EXPECT_EQ(e2e::find_window(kTitle, 10, getpid()), win_);
  EXPECT_EQ(e2e::find_window(kTitle, 0.2, getpid() + 1), 0u);
  EXPECT_EQ(e2e::find_window("e2e harness", 0.2), 0u);
  EXPECT_EQ(e2e::window_size(win_), std::make_pair(200, 100));
}

TEST_F(OwnWindow, PixelsReadInBothRowOrders) {
  const e2e::Image img = e2e::grab(win_);
  ASSERT_EQ(img.w, 200);
  ASSERT_EQ(img.h, 100);
  EXPECT_TRUE(e2e::near(img.at(0, 0), 0.2, 0.4, 0.6));
  EXPECT_TRUE(e2e::near(img.at(199, 99), 0.2, 0.4, 0.6));
  EXPECT_TRUE(e2e::near(img.at(0, 99), 1, 0, 0));
  EXPECT_TRUE(e2e::near(img.at_gl(9, 9), 1, 0, 0));
  EXPECT_TRUE(e2e::near(img.at_gl(10, 0), 0.2, 0.4, 0.6));
  EXPECT_THROW(img.at(200, 0), std::out_of_range);

  const auto miss = e2e::near(img.at(0, 0), 1, 1, 1, 3);
  EXPECT_FALSE(miss);
  EXPECT_NE(std::string(miss.message())
                .find("observed rgb(51, 102, 153), expected "
                      "rgb(255, 255, 255)"),
            std::string::npos)
      << miss.message();
}

TEST_F(OwnWindow, ReceivesKeysWithShiftAndModifiers) {
  ASSERT_TRUE(e2e::press_key(win_, XK_a));
  EXPECT_EQ(next_key_text(), "a");
  ASSERT_TRUE(e2e::type_char(win_, 'Q'));
  EXPECT_EQ(next_key_text(), "Q");
  ASSERT_TRUE(e2e::type_char(win_, '!'));
  EXPECT_EQ(next_key_text(), "!");
  ASSERT_TRUE(e2e::press_key(win_, XK_c, {XK_Control_L}));
  EXPECT_EQ(next_key_text(), "\x03");
  ASSERT_TRUE(e2e::type_char(win_, '\x1b'));
  EXPECT_EQ(next_key_text(), "\x1b");
  EXPECT_FALSE(e2e::type_char(win_, '\x01'));
}

TEST_F(OwnWindow, KeysForAClosedWindowAreNotSent) {
  XUnmapWindow(dpy_, win_);
  XSync(dpy_, False);
  EXPECT_FALSE(e2e::focus(win_));
  EXPECT_FALSE(e2e::press_key(win_, XK_a));
  EXPECT_THROW(e2e::cursor_hidden(win_), std::runtime_error);
  EXPECT_EQ(e2e::grab(win_).w, 0);
}

TEST_F(OwnWindow, ReceivesCloseRequest) {
  e2e::send_close_request(win_);
  XEvent ev;
  ASSERT_TRUE(next_event(ClientMessage, &ev));
  EXPECT_EQ(ev.xclient.message_type, XInternAtom(dpy_, "WM_PROTOCOLS", False));
  EXPECT_EQ(static_cast<Atom>(ev.xclient.data.l[0]), XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
}

TEST_F(OwnWindow, TellsABlankCursorFromAVisibleOne) {
  XSelectInput(dpy_, win_, PointerMotionMask);
  EXPECT_FALSE(e2e::cursor_hidden(win_));
  // Looking again must not move the pointer: a motion event would wake a cursor-idle timer.
  XSync(dpy_, True);
  EXPECT_FALSE(e2e::cursor_hidden(win_));
  XSync(dpy_, False);
  XEvent motion;
  EXPECT_FALSE(XCheckTypedWindowEvent(dpy_, win_, MotionNotify, &motion));
  const char bits[1] = {0};
  Pixmap empty = XCreateBitmapFromData(dpy_, win_, bits, 1, 1);
  XColor black{};
  Cursor blank = XCreatePixmapCursor(dpy_, empty, empty, &black, &black, 0, 0);
  XDefineCursor(dpy_, win_, blank);
  XSync(dpy_, False);
  EXPECT_TRUE(e2e::wait_until([&] { return e2e::cursor_hidden(win_); }));
  XFreeCursor(dpy_, blank);
  XFreePixmap(dpy_, empty);
}

TEST(Process, EnvironmentOutputAndExitCode) {
  e2e::RunOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "printf '%s|%s|%s|%s\\n' \"$DISPLAY\" \"$LIBGL_ALWAYS_SOFTWARE\" "
                     "\"$(cat \"$NVML_SIM_SCENARIO\")\" \"${NVML_SIM_TRACE-unset}\"; "
                     "printf '%s\\n' \"$LD_LIBRARY_PATH\" \"$EXTRA\"; echo oops >&2; exit 3"};
  opts.scenario_json = R"({"gpus": []})";
  opts.extra_env = {{"EXTRA", "x y"}};
  auto v = e2e::Viewer::start(opts);
  ASSERT_EQ(v->wait_exit(30), e2e::ExitStatus::exit_code(3));
  EXPECT_TRUE(v->wait_for_log("oops"));
  EXPECT_EQ(v->log_lines(), std::vector<std::string>{"oops"});
  const std::string sim_dir = NVML_SIM_DIR;
  const auto lines = e2e::read_lines(e2e::write_temp_file(v->out()));
  ASSERT_EQ(lines.size(), 3u) << v->out();
  EXPECT_EQ(lines[0], e2e::xvfb_display() + "|1|{\"gpus\": []}|unset");
  EXPECT_EQ(lines[1].rfind(sim_dir, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "x y");
  EXPECT_EQ(v->wait_for_window(30), 0u); // gives up once the process is gone
}

TEST(Process, WithoutSimulatorAndWithTrace) {
  e2e::RunOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo \"$LD_LIBRARY_PATH\"; echo \"${NVML_SIM_SCENARIO-unset}\"; "
                     "echo \"$NVML_SIM_TRACE\""};
  opts.with_simulator = false;
  opts.trace_path = e2e::temp_path("trace.jsonl");
  auto v = e2e::Viewer::start(opts);
  ASSERT_EQ(v->wait_exit(30), e2e::ExitStatus::exit_code(0));
  const auto lines = e2e::read_lines(e2e::write_temp_file(v->out()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].find(NVML_SIM_DIR), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "unset");
  EXPECT_EQ(lines[2], opts.trace_path);
}

TEST(Process, SignalsAndCleanup) {
  e2e::RunOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo ready >&2; exec sleep 600"};
  auto v = e2e::Viewer::start(opts);
  ASSERT_TRUE(v->wait_for_log("ready", 30)) << v->log();
  EXPECT_TRUE(v->running());
  v->send_signal(SIGTERM);
  EXPECT_EQ(v->wait_exit(30), e2e::ExitStatus::killed_by(SIGTERM));
  EXPECT_FALSE(v->wait_for_log("never printed", 30));

  auto w = e2e::Viewer::start(opts);
  ASSERT_TRUE(w->wait_for_log("ready", 30));
  const pid_t pid = w->pid();
  w.reset(); // the destructor kills and reaps
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Every program started here sees a tree of the test's in place of the machine's
// /sys/bus/pci/devices and /proc/driver: an empty one unless its test gives one.
TEST(Process, SeesAnEmptyDriverTreeUnlessGivenOne) {
  const std::string given = e2e::temp_path("tree");
  std::filesystem::create_directories(given + "/sys/bus/pci/devices/0000:3b:00.0");
  std::filesystem::create_directories(given + "/proc/driver/nvidia");
  for (const bool give : {false, true}) {
    SCOPED_TRACE(give ? "a tree given" : "no tree given");
    e2e::RunOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "awk '$5 == \"/sys/bus/pci/devices\" || $5 == \"/proc/driver\" "
                       "{ print $5 }' /proc/self/mountinfo | sort -u; echo --; "
                       "ls -A /sys/bus/pci/devices; echo --; ls -A /proc/driver"};
    if (give)
      opts.stand_in_root = given;
    auto v = e2e::Viewer::start(opts);
    ASSERT_EQ(v->wait_exit(30), e2e::ExitStatus::exit_code(0)) << v->log();
    const std::vector<std::string> lines = e2e::read_lines(e2e::write_temp_file(v->out()));
    if (!give && geteuid() != 0 && !lines.empty() && lines[0] == "--")
      GTEST_SKIP() << "not root, and no user namespace to be had here";
    std::vector<std::string> expected = {"/proc/driver", "/sys/bus/pci/devices", "--"};
    if (give)
      expected.push_back("0000:3b:00.0");
    expected.push_back("--");
    if (give)
      expected.push_back("nvidia");
    EXPECT_EQ(lines, expected) << v->out();
  }
}

TEST(Process, MissingProgramIsReported) {
  e2e::RunOptions opts;
  opts.program = "/nonexistent/ostrel";
  EXPECT_THROW(e2e::Viewer::start(opts), std::runtime_error);
}

} // namespace

// Pixel replication and comparison, and X resources set and removed on the harness display.
namespace {

TEST(Pixels, MagnifiedRepeatsEachPixelAndDifferencesAreCounted) {
  e2e::Image img;
  img.w = 2;
  img.h = 1;
  img.rgb = {0x112233, 0x445566};
  const e2e::Image big = e2e::magnified(img, 3);
  ASSERT_EQ(big.w, 6);
  ASSERT_EQ(big.h, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(big.at(x, y), img.at(x / 3, 0)) << x << "," << y;
  EXPECT_EQ(e2e::differing_pixels(big, big), 0);
  e2e::Image other = big;
  other.rgb[4] = 0;
  other.rgb[17] = 0;
  EXPECT_EQ(e2e::differing_pixels(big, other), 2);
  EXPECT_EQ(e2e::differing_pixels(big, img), -1);
}

TEST(Display, XResourcesAreLoadedAndRemoved) {
  Display *d = e2e::x_connection();
  e2e::set_x_resources("Xft.dpi:\t192\n");
  const auto loaded = e2e::property(DefaultRootWindow(d), "RESOURCE_MANAGER");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->bytes, "Xft.dpi:\t192\n");
  e2e::set_x_resources("");
  EXPECT_FALSE(e2e::property(DefaultRootWindow(d), "RESOURCE_MANAGER").has_value());
}

} // namespace
