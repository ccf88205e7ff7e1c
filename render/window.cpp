#include "render/window.hpp"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "render/icon_data.hpp"
#include "render/map_window.hpp"

namespace ostrel::window {
namespace {

// The class desktops match against a menu entry's StartupWMClass.
constexpr const char *kWindowClass = "Ostrel";

void set_utf8_property(Display *display, Window window, const char *name, const char *text) {
  XChangeProperty(display, window, XInternAtom(display, name, False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(text),
                  static_cast<int>(std::strlen(text)));
}

void set_cardinals(Display *display, Window window, const char *name,
                   const std::vector<long> &values) {
  // Format-32 data goes to Xlib as an array of long, whatever the size of long.
  XChangeProperty(display, window, XInternAtom(display, name, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(values.data()),
                  static_cast<int>(values.size()));
}

// What FreeGLUT leaves out and desktops look for: the class that ties the window to its menu
// entry, the owning process (for "force quit"), the title as UTF-8 and the icon. FreeGLUT sets
// WM_CLIENT_MACHINE from the host name, which is what _NET_WM_PID is relative to.
void set_identity(Display *display, Window window, const char *program, const char *title) {
  if (!display || !window)
    return;
  std::string name = program && *program ? program : "ostrel";
  if (const auto slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size())
    name.erase(0, slash + 1);
  std::string res_class = kWindowClass;
  XClassHint hint{name.data(), res_class.data()};
  XSetClassHint(display, window, &hint);

  set_cardinals(display, window, "_NET_WM_PID", {static_cast<long>(getpid())});
  set_utf8_property(display, window, "_NET_WM_NAME", title);
  set_utf8_property(display, window, "_NET_WM_ICON_NAME", title);
  set_cardinals(display, window, "_NET_WM_ICON",
                std::vector<long>(std::begin(kIconData), std::end(kIconData)));
}

// The window being made, while `open` is inside glutCreateWindow. A window manager reads the
// class, pid and icon when it first manages a window, and applies its per-application rules
// then; FreeGLUT creates and maps the window in one call, so the identity goes on in its call to
// XMapWindow (map_with_identity), just before the map request.
struct Opening {
  bool active = false;
  bool identity_set = false;
  const char *program = nullptr;
  const char *title = nullptr;
};
Opening g_opening;

void before_map(Display *display, Window window) {
  if (!g_opening.active || g_opening.identity_set)
    return;
  g_opening.identity_set = true;
  set_identity(display, window, g_opening.program, g_opening.title);
}

// ---- When OpenGL cannot start --------------------------------------------------------------

// GLX's request numbers for making a context (GL/glxproto.h).
constexpr int kGlxCreateContext = 3;
constexpr int kGlxCreateNewContext = 24;
constexpr int kGlxCreateContextAttribsArb = 34;

void (*g_failure)(const char *) = nullptr;

[[noreturn]] void fail(const std::string &message) {
  static bool failing = false; // whatever the handler touches must not bring it back
  if (!failing) {
    failing = true;
    if (g_failure)
      g_failure(message.c_str());
    else
      log_message(LogLevel::ERROR, message);
  }
  _exit(1);
}

std::string format(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  if (len > 0)
    std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  return text;
}

// FreeGLUT's own words, without the decoration of its internal errors
// (" ERROR:  Internal error <what> in function fgOpenWindow").
std::string freeglut_words(const std::string &text) {
  const auto from = text.find('<');
  const auto to = text.rfind('>');
  if (from != std::string::npos && to != std::string::npos && from < to)
    return text.substr(from + 1, to - from - 1);
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string no_display_message(const std::string &name) {
  if (name.empty())
    return "Cannot open a window: no X display is named (DISPLAY is not set). Run Ostrel in a "
           "graphical session, or log in with ssh -X, which sets DISPLAY.";
  return "Cannot open a window on the X display '" + name +
         "': no X server answers there, or it does not let this user in. Check DISPLAY, or run "
         "Ostrel in a graphical session or over ssh -X.";
}

std::string no_glx_message(const std::string &name) {
  return "Cannot draw on the X display '" + name +
         "': its X server has no GLX extension, which OpenGL needs. Enable GLX there (Xorg loads "
         "it by default), or run Ostrel on a display that has it.";
}

std::string indirect_refused_message(const std::string &name) {
  return "Cannot draw on the X display '" + name +
         "': its X server refuses indirect GLX, which OpenGL uses when drawing from another "
         "machine (ssh -X). Start that X server with +iglx, or run Ostrel on the machine that has "
         "the screen.";
}

std::string no_context_message(const std::string &name, const std::string &detail) {
  return "Cannot draw on the X display '" + name + "': no OpenGL context could be made (" + detail +
         "). Check its OpenGL driver with glxinfo -B, or run Ostrel on the machine that "
         "has the screen.";
}

std::string no_visual_message(const std::string &name, const std::string &detail) {
  return "Cannot draw on the X display '" + name +
         "': it offers no double-buffered RGB visual for OpenGL (" + detail +
         "). Run Ostrel on a display with 24-bit colour and GLX.";
}

bool makes_context(int glx_request) {
  return glx_request == kGlxCreateContext || glx_request == kGlxCreateNewContext ||
         glx_request == kGlxCreateContextAttribsArb;
}

// Set while refuses_indirect_glx asks the X server on a connection of its own.
Display *g_probe = nullptr;
int g_probe_glx = -1;
bool g_probe_refused = false;

// Whether the X server refuses indirect GLX contexts (Xorg's default since 1.17; +iglx allows
// them). FreeGLUT's connection has had the answer, but FreeGLUT does not hand its display over,
// so the question is asked again on a connection of our own, with a context of our own. Only
// asked once a context could not be made: the start of a working window costs nothing more.
bool refuses_indirect_glx() {
  Display *probe = XOpenDisplay(nullptr);
  if (!probe)
    return false;
  int event_base = 0;
  int error_base = 0;
  if (XQueryExtension(probe, "GLX", &g_probe_glx, &event_base, &error_base)) {
    g_probe = probe;
    int count = 0;
    const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, None};
    if (GLXFBConfig *configs = glXChooseFBConfig(probe, DefaultScreen(probe), attributes, &count)) {
      if (count > 0)
        if (GLXContext context =
                glXCreateNewContext(probe, configs[0], GLX_RGBA_TYPE, nullptr, False))
          glXDestroyContext(probe, context);
      XFree(configs);
    }
    XSync(probe, False); // the refusal comes back as an X error, to on_x_error
    g_probe = nullptr;
  }
  XCloseDisplay(probe);
  return g_probe_refused;
}

[[noreturn]] void fail_context(const std::string &name, const std::string &detail) {
  if (refuses_indirect_glx())
    fail(indirect_refused_message(name));
  fail(no_context_message(name, detail));
}

// The first of the arguments, for the formats whose first conversion is the display's name.
std::string first_string(va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  return text ? text : "";
}

// FreeGLUT's fatal errors. FreeGLUT carries on after this returns as if the failed step had
// worked (a null display, no context), so it never returns.
void on_glut_error(const char *fmt, va_list ap) {
  const std::string_view f = fmt ? fmt : "";
  if (f.starts_with("failed to open display"))
    fail(no_display_message(first_string(ap)));
  if (f.starts_with("OpenGL GLX extension not supported"))
    fail(no_glx_message(first_string(ap)));
  const std::string words = fmt ? freeglut_words(format(fmt, ap)) : "no reason given";
  const std::string name = XDisplayName(nullptr);
  if (f.starts_with("Unable to create OpenGL"))
    fail_context(name, words);
  if (words.find("with necessary capabilities not found") != std::string::npos ||
      words.find("visualInfo could not be retrieved") != std::string::npos)
    fail(no_visual_message(name, words));
  fail("FreeGLUT stopped: " + words + ".");
}

void on_glut_warning(const char *fmt, va_list ap) {
  if (fmt)
    log_message(LogLevel::WARNING, "FreeGLUT: " + freeglut_words(format(fmt, ap)));
}

// X errors while the window is being made, where Xlib's own handler would print the raw error
// and end the process. With some libGL versions a refused context shows up here rather than as
// FreeGLUT's error.
int on_x_error(Display *display, XErrorEvent *error) {
  if (display == g_probe) {
    g_probe_refused =
        g_probe_refused || (error->error_code == BadValue && error->request_code == g_probe_glx &&
                            makes_context(error->minor_code));
    return 0;
  }
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  const std::string detail = std::string(text) + ", request " +
                             std::to_string(error->request_code) + "." +
                             std::to_string(error->minor_code);
  const std::string name = DisplayString(display);
  // An extension's request to make a context: GLX's, as far as can be told without asking the
  // server, which an error handler must not do on its own connection.
  if (error->error_code == BadValue && error->request_code >= 128 &&
      makes_context(error->minor_code))
    fail_context(name, detail);
  fail("Cannot open a window on the X display '" + name + "': the X server refused a request (" +
       detail + ").");
}

// FreeGLUT keeps its display to itself; the GL context it makes current on it gives it away.
// Looked up once, when the window is made: the lookup costs a system call.
Display *g_display = nullptr;
// Whether a frame went out since the last wait, and Xlib's request count then (see
// wait_for_input).
bool g_swapped = false;
unsigned long g_next_request = 0;

void (*g_display_lost)(const char *) = nullptr;

// The self-pipe of interrupt_wait: the handler writes a byte, the wait polls the read end. Made
// by `open`, before any handler that writes to it is installed.
int g_wake_read = -1;
int g_wake_write = -1;

void make_wake_pipe() {
  if (g_wake_read >= 0)
    return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return; // no pipe: a signal still ends a wait it lands in (EINTR), just not one it precedes
  g_wake_read = fds[0];
  g_wake_write = fds[1];
}

// Empties the pipe, so that the next wait waits again.
void drain_wake_pipe() {
  char buf[64];
  while (read(g_wake_read, buf, sizeof buf) > 0) {
  }
}

// Xlib calls this when the connection breaks, and ends the process if it returns.
int on_io_error(Display *display) {
  static bool handling = false; // whatever the handler touches must not bring it back
  if (!handling && g_display_lost) {
    handling = true;
    g_display_lost(DisplayString(display));
  }
  _exit(1);
}

Size g_size;
bool g_reshape_viewport = false;

void on_reshape(int width, int height) {
  g_size = {width, height};
  if (g_reshape_viewport)
    glViewport(0, 0, width, height);
}

} // namespace

void on_failure(void (*handler)(const char *message)) {
  g_failure = handler;
}

void on_display_lost(void (*handler)(const char *display_name)) {
  g_display_lost = handler;
  XSetIOErrorHandler(on_io_error);
}

int software_render_threads(int width, int height, int cores) {
  const double pixels = static_cast<double>(std::max(width, 0)) * std::max(height, 0);
  const long want = std::lround(pixels / RENDER_PIXELS_PER_THREAD);
  return static_cast<int>(std::clamp<long>(want, 1, std::max(cores, 1)));
}

void open(int &argc, char **argv, int width, int height, const char *title) {
  make_wake_pipe();
  // llvmpipe starts a thread per core and wakes every one of them for each frame, which for a
  // window of a few panels costs more in wake-ups than the threads save in drawing. The one
  // environment variable the viewer touches, and only as Mesa's own setting: the user's stands.
  if (!std::getenv("LP_NUM_THREADS")) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string threads =
        std::to_string(software_render_threads(width, height, cores > 0 ? int(cores) : 1));
    setenv("LP_NUM_THREADS", threads.c_str(), 0);
  }
  // The name the program was started under names the window's class.
  const char *program = argc > 0 ? argv[0] : nullptr;
  glutInitErrorFunc(on_glut_error);
  glutInitWarningFunc(on_glut_warning);
  const XErrorHandler previous = XSetErrorHandler(on_x_error);
  g_opening = {true, false, program, title};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
  glutInitWindowSize(width, height);
  glutInitWindowPosition(100, 100);
  glutCreateWindow(title);
  g_opening.active = false;
  g_display = glXGetCurrentDisplay();
  // FreeGLUT made the new window's context current; its drawable is the X window itself. A
  // FreeGLUT that maps the window some other way still gets the identity, if late.
  if (!g_opening.identity_set && g_display && glXGetCurrentDrawable()) {
    log_message(LogLevel::WARNING,
                "The window's class was set after the window was mapped: the window manager may "
                "not apply its rules for Ostrel to it (FreeGLUT's map did not reach this "
                "program's XMapWindow; is it exported?).");
    set_identity(g_display, glXGetCurrentDrawable(), program, title);
    XFlush(g_display);
  }
  // FreeGLUT has waited for the window to be mapped, so any error of the requests before has
  // come in by now. From here on, Xlib's handler as usual.
  XSetErrorHandler(previous);
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
}

void set_callbacks(const Callbacks &callbacks) {
  glutDisplayFunc(callbacks.display);
  glutKeyboardFunc(callbacks.keyboard);
  glutWMCloseFunc(callbacks.close);
}

void run_main_loop(void (*idle)()) {
  glutIdleFunc(idle);
  glutMainLoop();
}

void leave_main_loop() {
  glutLeaveMainLoop();
}

Desktop read_desktop() {
  Desktop out;
  Display *display = XOpenDisplay(nullptr);
  if (!display)
    return out; // FreeGLUT's own try says why
  // Xlib read RESOURCE_MANAGER when it connected.
  if (const char *resources = XResourceManagerString(display))
    out.xft_dpi = xft_dpi_resource(resources);
  out.screen_w = XDisplayWidth(display, XDefaultScreen(display));
  XCloseDisplay(display);
  return out;
}

std::optional<std::string> xft_dpi_resource(const char *resources) {
  if (!resources)
    return std::nullopt;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db)
    return std::nullopt;
  char *type = nullptr;
  XrmValue value{};
  std::optional<std::string> out;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr)
    out = std::string(value.addr, strnlen(value.addr, value.size)); // size counts the NUL
  XrmDestroyDatabase(db);
  return out;
}

void resize(int width, int height) {
  glutReshapeWindow(width, height);
}

void follow_size(bool set_viewport) {
  g_reshape_viewport = set_viewport;
  glutReshapeFunc(on_reshape);
}

Size size() {
  return g_size;
}

void forget_size() {
  g_size = {};
  g_reshape_viewport = false;
}

void request_redraw() {
  glutPostRedisplay();
}

void swap_buffers() {
  glutSwapBuffers();
  g_swapped = true;
}

void show_cursor(bool visible) {
  glutSetCursor(visible ? GLUT_CURSOR_LEFT_ARROW : GLUT_CURSOR_NONE);
}

int screen_height() {
  const int h = glutGet(GLUT_SCREEN_HEIGHT);
  return h > 0 ? h : 0;
}

void interrupt_wait() {
  if (g_wake_write < 0)
    return;
  const int saved = errno; // the interrupted code may be about to read errno
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_wake_write, &byte, 1); // full pipe: already woken
  errno = saved;
}

void wait_for_input(double seconds) {
  if (!(seconds > 0.0))
    return;
  timespec span{};
  span.tv_sec = static_cast<time_t>(seconds);
  span.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  pollfd fds[2] = {{g_wake_read, POLLIN, 0}, {-1, POLLIN, 0}};
  if (!g_display) {
    if (g_wake_read < 0) {
      nanosleep(&span, nullptr);
      return;
    }
    if (ppoll(fds, 1, &span, nullptr) > 0)
      drain_wake_pipe();
    return;
  }
  // FreeGLUT has just read the socket and emptied Xlib's queue at the top of this turn, so
  // when nothing went to the server since the last wait, the queue alone says whether input
  // is waiting; that look costs no system call. After a frame or any other request, though,
  // requests may still sit in Xlib's buffer and a reply's wait may have read events off the
  // socket into the queue, where they would never make it readable again: flush and read.
  const bool sent = std::exchange(g_swapped, false) || NextRequest(g_display) != g_next_request;
  const int queued = XEventsQueued(g_display, sent ? QueuedAfterFlush : QueuedAlready);
  g_next_request = NextRequest(g_display);
  if (queued > 0)
    return;
  fds[1].fd = ConnectionNumber(g_display);
  // A signal ends the wait early (EINTR, and the pipe), which is what we want: the next pass
  // sees the flag. A negative fd (no pipe) is skipped by ppoll.
  if (ppoll(fds, 2, &span, nullptr) > 0 && (fds[0].revents & POLLIN))
    drain_wake_pipe();
}

int map_with_identity(Display *display, Window window) {
  using Map = int (*)(Display *, Window);
  // libX11's, the next definition after the program's own.
  static const Map xlib_map = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "XMapWindow"));
  before_map(display, window);
  return xlib_map ? xlib_map(display, window) : XMapRaised(display, window);
}

} // namespace ostrel::window
