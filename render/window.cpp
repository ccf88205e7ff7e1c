#include "render/window.hpp"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "render/icon_data.hpp"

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
void set_identity(Display *display, const char *program, const char *title) {
  // FreeGLUT made the new window's context current; its drawable is the X window itself.
  const GLXDrawable drawable = glXGetCurrentDrawable();
  if (!display || !drawable)
    return;
  const Window window = drawable;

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
  XFlush(display);
}

// FreeGLUT keeps its display to itself; the GL context it makes current on it gives it away.
// Looked up once, when the window is made: the lookup costs a system call.
Display *g_display = nullptr;
// Whether a frame went out since the last wait, and Xlib's request count then (see
// wait_for_input).
bool g_swapped = false;
unsigned long g_next_request = 0;

void (*g_display_lost)(const char *) = nullptr;

// Xlib calls this when the connection breaks, and ends the process if it returns.
int on_io_error(Display *display) {
  static bool handling = false; // whatever the handler touches must not bring it back
  if (!handling && g_display_lost) {
    handling = true;
    g_display_lost(DisplayString(display));
  }
  _exit(1);
}

} // namespace

void on_display_lost(void (*handler)(const char *display_name)) {
  g_display_lost = handler;
  XSetIOErrorHandler(on_io_error);
}

void open(int &argc, char **argv, int width, int height, const char *title) {
  // The name the program was started under names the window's class.
  const char *program = argc > 0 ? argv[0] : nullptr;
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
  glutInitWindowSize(width, height);
  glutInitWindowPosition(100, 100);
  glutCreateWindow(title);
  g_display = glXGetCurrentDisplay();
  set_identity(g_display, program, title);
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

void wait_for_input(double seconds) {
  if (!(seconds > 0.0))
    return;
  timespec span{};
  span.tv_sec = static_cast<time_t>(seconds);
  span.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  if (!g_display) {
    nanosleep(&span, nullptr);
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
  pollfd fd{ConnectionNumber(g_display), POLLIN, 0};
  // A signal ends the wait early (EINTR), which is what we want: the next pass sees the flag.
  ppoll(&fd, 1, &span, nullptr);
}

} // namespace ostrel::window
