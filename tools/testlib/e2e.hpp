// End-to-end test harness: runs the built viewer (or any program) under a private Xvfb, captures
// its output, finds its window, reads its pixels and drives it through XTest.
//
// Everything here is meant for a test's main thread. Processes started here are killed when the
// test process exits, even abnormally (they are tied to the thread that started them).
// Failures to set up (no Xvfb, fork failure, no window to act on) throw std::runtime_error,
// which GoogleTest reports as a test failure.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay; // Xlib's Display; Xlib's macros (None, Bool, Status...) stay out of tests

namespace e2e {

// The title the viewer gives its window.
inline constexpr const char *kWindowTitle = "Ostrel (NVML) - Multi-GPU";

// An Xlib Window. Key symbols are passed as Xlib KeySym values (XK_... from <X11/keysym.h>).
using WindowId = unsigned long;

// The display of this process's X server (":N"): a private Xvfb, started on first use and killed
// at exit, or the Xwayland server of use_xwayland().
const std::string &xvfb_display();
// The harness's own connection to that display.
_XDisplay *x_connection();
// Kills that Xvfb at once, as when an X server goes away under its clients (the harness's own
// connection is closed first). The next use of the display starts a new server.
void kill_xvfb();

// Kills the harness's Xvfb, if one runs, and starts a new one with `extra_args` added to its
// command line (e.g. {"-extension", "GLX"} for a server without GLX, {"+iglx"} for one that allows
// indirect GLX), which stays the display of everything here until the next call. Returns its
// display.
const std::string &restart_xvfb(const std::vector<std::string> &extra_args);
// A display name (":N") at which no X server listens: no socket, no lock file.
std::string unused_display();
// Starts a window manager, `command` with DISPLAY naming the harness display, and waits until it
// has taken the screen (owns the WM_S0 selection). It is killed at exit. Throws when it ends or
// does not take the screen, with its output.
void start_window_manager(const std::vector<std::string> &command);

// Starts weston (headless backend, Xwayland module) with a private XDG_RUNTIME_DIR and makes its
// Xwayland server the display of everything here, viewers included, instead of Xvfb: a Wayland
// session as desktops run X11 programs in it. Call it before anything else uses the display.
// Returns the Xwayland display; weston and Xwayland are killed at exit. Throws when weston or
// Xwayland is missing (naming the Debian packages) or does not come up. Under it, keys go to the
// window the compositor has activated: the harness neither moves the pointer (XTest motion on
// a seat without a pointer crashes Xwayland 22) nor sets the focus (Xwayland then stops
// delivering keys to the window).
const std::string &use_xwayland();

// Makes `text` the X resources of the harness display (its root window's RESOURCE_MANAGER), as a
// desktop's settings daemon or `xrdb -load` would, through xrdb; an empty `text` removes them.
// They last as long as that server: each viewer reads them when it starts. Throws when xrdb is
// missing (naming the Debian package) or fails.
void set_x_resources(const std::string &text);

// ---- Pixels -------------------------------------------------------------------------------

struct RGB {
  int r = 0, g = 0, b = 0;
  bool operator==(const RGB &) const = default;
};
std::ostream &operator<<(std::ostream &os, const RGB &c);

// Whether `got` matches a colour given as GL floats (0..1), each channel within `tol` of the
// rounded 8-bit value. On mismatch the message shows both colours.
::testing::AssertionResult near(RGB got, double r, double g, double b, int tol = 3);

struct Image {
  int w = 0, h = 0;
  std::vector<std::uint32_t> rgb; // 0x00RRGGBB, row-major from the top-left corner

  bool empty() const { return w <= 0 || h <= 0; }
  RGB at(int x, int y_from_top) const;
  // The viewer draws with y growing upward from the bottom-left corner.
  RGB at_gl(int x, int y_from_bottom) const { return at(x, h - 1 - y_from_bottom); }
  // Writes a binary PPM, handy for looking at a failing frame.
  bool save_ppm(const std::string &path) const;
};

// `img` with each pixel an n x n block: what `convert -scale` gives at n x 100 %.
Image magnified(const Image &img, int n);
// How many pixels of `a` and `b` differ; -1 when their sizes do.
long differing_pixels(const Image &a, const Image &b);

// The viewer's colours as GL floats, for pixel probes (`using namespace e2e::palette;`).
namespace palette {
struct Rgbf {
  double r, g, b;
};
inline constexpr Rgbf BAR_BG{0.15, 0.15, 0.15};
inline constexpr Rgbf UTIL{0.2, 0.7, 0.2};
inline constexpr Rgbf TEMP{0.8, 0.4, 0.0};
inline constexpr Rgbf POWER{0.3, 0.5, 1.0};
inline constexpr Rgbf TEXT{0.9, 0.9, 0.9};
inline constexpr Rgbf DIM{0.6, 0.6, 0.6};
inline constexpr Rgbf WARN{0.9, 0.25, 0.1};

// Whether the pixel at x, y (from the bottom, as the viewer draws) is `c`, within near's
// tolerance.
inline bool is(const Image &img, int x, int y, Rgbf c) {
  return near(img.at_gl(x, y), c.r, c.g, c.b);
}
} // namespace palette

// The viewer's help overlay: pixels of its colour in the band of its first line (baseline 220
// at scale 1.0); 0 while the overlay is off.
int help_pixels(const Image &img);

// Panels are this high at scale 1 with the extra rows, the first at the bottom.
inline constexpr int kPanelHeight = 240;
// The grey word a panel that is not read shows in its utilization row in place of a value
// ("paused", "asleep", "waking", "lost"; glyphs 9 px wide), found in panel `panel` at scale 1:
// the extent of its pixels, none while the panel is live (its values are brighter).
struct DimWord {
  int pixels = 0, left = 10000, right = -1;
  int lowest_x = -1; // where the word reaches lowest: the glyph with a descender
  int width() const { return pixels ? right - left + 1 : 0; }
  // The lowest pixel lies in the right half of the word.
  bool descends_right() const { return pixels && 2 * lowest_x > left + right; }
};
DimWord dim_word(const Image &img, int panel = 0);
// Panel `panel` says "lost": four glyphs, where the other words have six.
bool shows_lost(const Image &img, int panel = 0);

// ---- Windows on the harness display (usable without a viewer) ------------------------------

// Polls until a viewable top-level window titled exactly `title` (WM_NAME or _NET_WM_NAME)
// exists; with `pid` > 0 a window whose _NET_WM_PID names another process is skipped.
// Returns 0 on timeout.
WindowId find_window(const std::string &title, double timeout_s = 10, pid_t pid = 0);
std::pair<int, int> window_size(WindowId win); // {0, 0} if the window is gone
Image grab(WindowId win);                      // empty if the window is gone or unmapped
// Moves the pointer to the window's centre (unless already inside) and gives the window the
// keyboard focus. False if the window is not viewable (e.g. already closed).
bool focus(WindowId win);
// Presses and releases `keysym` while holding `modifiers` (e.g. XK_Control_L); adds Shift when
// the key is only reachable shifted. False, sending nothing, if the window is not viewable
// (e.g. closed by an earlier key) or the keyboard map has no such key.
bool press_key(WindowId win, unsigned long keysym,
               std::initializer_list<unsigned long> modifiers = {});
// ASCII characters plus '\n', '\t', '\b' and ESC. False for anything else.
bool type_char(WindowId win, char c);
// The WM_DELETE_WINDOW message a window manager sends when the user closes a window.
void send_close_request(WindowId win);
// With the pointer inside the window: whether the cursor image is fully transparent. Throws if
// the window is not viewable.
bool cursor_hidden(WindowId win);

// ---- Window properties ----------------------------------------------------------------------

struct Property {
  std::string type;                 // the type atom's name: "STRING", "UTF8_STRING", "CARDINAL"...
  int format = 0;                   // 8, 16 or 32
  std::string bytes;                // format 8: the raw bytes
  std::vector<unsigned long> items; // format 16 or 32: the items
};
// The property `name` of a window; nullopt when the window lacks it (or is gone).
std::optional<Property> property(WindowId win, const std::string &name);
// WM_CLASS as {instance name, class}; nullopt when absent or malformed.
std::optional<std::pair<std::string, std::string>> window_class(WindowId win);

// One image of _NET_WM_ICON: width, height and width x height pixels 0xAARRGGBB from the top-left.
struct Icon {
  int w = 0, h = 0;
  std::vector<std::uint32_t> argb;
};
// The images of _NET_WM_ICON in the order stored; empty when absent. Throws when the property is
// not CARDINAL/32 or its sizes do not add up to its length.
std::vector<Icon> window_icons(WindowId win);

// ---- Processes ----------------------------------------------------------------------------

// The viewer the tests run: OSTREL_E2E_VIEWER when set (e.g. the binary a package installed),
// else the one built with the tests.
const std::string &viewer_binary();

struct ExitStatus {
  bool exited = false; // true: `code` is the exit code; false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus &) const = default;
  static ExitStatus exit_code(int c) { return {true, c, 0}; }
  static ExitStatus killed_by(int s) { return {false, 0, s}; }
};
std::ostream &operator<<(std::ostream &os, const ExitStatus &s);

struct RunOptions {
  std::vector<std::string> args;
  // Written to a temp file passed as NVML_SIM_SCENARIO; empty: the simulator's built-in one.
  std::string scenario_json;
  // false: the simulator's directory is kept off LD_LIBRARY_PATH, so no NVML library is found.
  bool with_simulator = true;
  std::string trace_path;                                     // NVML_SIM_TRACE when non-empty
  std::vector<std::pair<std::string, std::string>> extra_env; // applied after the above
  std::vector<std::string> unset_env;                         // removed last (e.g. DISPLAY)
  std::string program;                                        // empty: viewer_binary()
  // A folder holding sys/bus/pci/devices and proc/driver (the simulator's driver model writes
  // one): the program sees them in place of /sys/bus/pci/devices and /proc/driver, through a
  // private mount namespace of its own, so the viewer reads its usual paths. Needs root (CI
  // runs as root) or, for another user, a user namespace; without either the program fails to
  // start with a line saying so. Empty: an empty tree, a machine without NVIDIA's driver or PCI
  // devices, so that the machine's own GPUs never reach a test (where no namespace can be had,
  // the machine's, said once on this process's standard error).
  std::string stand_in_root;
};

// Options for a run of the viewer on the simulator with `args`, the scenario `scenario_json`
// (empty: the built-in one) and, when `trace_path` is non-empty, a trace of its NVML calls.
RunOptions run_options(std::vector<std::string> args, std::string scenario_json = "",
                       std::string trace_path = "");

class Viewer {
public:
  static std::unique_ptr<Viewer> start(const RunOptions &opts = {});
  ~Viewer(); // kills the process if still running, removes its temp files
  Viewer(const Viewer &) = delete;
  Viewer &operator=(const Viewer &) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const; // stderr so far
  std::string out() const; // stdout so far
  std::vector<std::string> log_lines() const;
  // Each line of stderr as "LEVEL: message" without its time stamp (loglines::messages); a
  // line not in the log's format (an Xlib error dump, FreeGLUT's own "freeglut (...):") whole.
  std::vector<std::string> messages() const;
  // Polls stderr; gives up early once the process has exited without printing `needle`.
  bool wait_for_log(const std::string &needle, double timeout_s = 10);

  // The viewer's window once mapped and drawn (or visibly settled); 0 on timeout.
  WindowId wait_for_window(double timeout_s = 10);
  WindowId window() const { return win_; } // 0 until found
  std::pair<int, int> window_size();
  Image grab();
  // Polls frames until `pred` accepts one; nullopt on timeout.
  std::optional<Image> wait_for_image(const std::function<bool(const Image &)> &pred,
                                      double timeout_s = 10);
  bool press_key(unsigned long keysym, std::initializer_list<unsigned long> modifiers = {});
  bool type_char(char c);
  void send_close_request();
  bool cursor_hidden();

  std::optional<ExitStatus> wait_exit(double timeout_s = 10);
  bool running();
  void send_signal(int sig);

private:
  Viewer() = default;
  WindowId need_window();
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string dir_; // per-run temp directory: stdout, stderr, scenario
  WindowId win_ = 0;
};

// ---- Files and waiting --------------------------------------------------------------------

std::string read_file(const std::string &path); // empty if unreadable
std::vector<std::string> read_lines(const std::string &path);
// A fresh file holding `contents` in this process's temp directory (removed at exit).
std::string write_temp_file(const std::string &contents, const std::string &name = "file");
// A fresh, not yet existing path in that directory.
std::string temp_path(const std::string &name = "file");
// Polls `pred` every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()> &pred, double timeout_s = 10);

// ---- Text ---------------------------------------------------------------------------------

// How often `needle` occurs in `text`, overlapping occurrences included.
int count_of(const std::string &text, const std::string &needle);
// Times (monotonic seconds) of the calls of `function` on GPU `gpu` in a simulator trace, whose
// lines read `<time> <function> <gpu> ...`; in file order.
std::vector<double> trace_call_times(const std::string &trace_path, const std::string &function,
                                     int gpu);
// The time of a simulator trace's first line, nvmlInit, from which a scenario's times count
// (trace times are the machine's monotonic clock); none for an empty trace.
std::optional<double> trace_start(const std::string &trace_path);
// How many of `times` fall strictly between `from` and `to`.
long count_between(const std::vector<double> &times, double from, double to);

} // namespace e2e
