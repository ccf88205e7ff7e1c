#include "render/window.hpp"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <time.h>

#include <cmath>

namespace ostrel::window {

void open(int &argc, char **argv, int width, int height, const char *title) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
  glutInitWindowSize(width, height);
  glutInitWindowPosition(100, 100);
  glutCreateWindow(title);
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

void show_cursor(bool visible) {
  glutSetCursor(visible ? GLUT_CURSOR_LEFT_ARROW : GLUT_CURSOR_NONE);
}

void wait_for_input(double seconds) {
  if (!(seconds > 0.0))
    return;
  timespec span{};
  span.tv_sec = static_cast<time_t>(seconds);
  span.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  // FreeGLUT keeps its display to itself; the GL context made current on it gives it away.
  Display *display = glXGetCurrentDisplay();
  if (!display) {
    nanosleep(&span, nullptr);
    return;
  }
  // Sends what is buffered (a cursor change, say) and reads what has already arrived: events
  // in Xlib's queue would never make the socket readable again.
  if (XEventsQueued(display, QueuedAfterFlush) > 0)
    return;
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  // A signal ends the wait early (EINTR), which is what we want: the next pass sees the flag.
  ppoll(&fd, 1, &span, nullptr);
}

} // namespace ostrel::window
