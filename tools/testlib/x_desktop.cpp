// The recording stand-in's Xlib calls: the display the start-up asks about the desktop before it
// makes the window (gl_recorder.hpp, GlutState::display). Apart from gl_recorder.cpp, so that a
// program of the recorder and a real, static libX11 (tests/e2e/static_xlib_map.cpp) can leave it
// out.
#include <X11/Xlib.h>

#include "gl_recorder.hpp"

using glrec::glut;

extern "C" {

// Xlib, for the start-up's look at the desktop: the test's display, or none.
Display *XOpenDisplay(const char *) {
  if (!glut().display)
    return nullptr;
  glut().displays_open++;
  static char stand_in;
  return reinterpret_cast<Display *>(&stand_in);
}
int XCloseDisplay(Display *) {
  glut().displays_open--;
  return 0;
}
char *XResourceManagerString(Display *) {
  return glut().resources ? glut().resources->data() : nullptr;
}
int XDefaultScreen(Display *) {
  return 0;
}
int XDisplayWidth(Display *, int) {
  return glut().screen_width;
}

} // extern "C"
