// A recording stand-in for the GL, GLU and GLUT functions the viewer calls. Linked into unit
// tests and benchmarks in place of the real libraries, it records each call so that a frame's
// composition (positions, colours, order) can be checked without a display. Recording does
// not allocate once the buffer has grown, so allocation counts stay the viewer's own.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace glrec {

struct Call {
  const char *fn; // the GL/GLU/GLUT function name
  double a[4];    // numeric arguments in order
  int n;          // how many of a[] are used
};

std::vector<Call> &calls();
void clear();

// Derived views of the recorded calls.
struct Rgb {
  double r, g, b;
};
struct Text {
  double x, y;
  Rgb color;
  std::u32string text;
};
struct Quad {
  double x0, y0, x1, y1; // from the first and third vertex
  Rgb color;
};
struct Line {
  double x0, y0, x1, y1;
  Rgb color;
  double width;
};
std::vector<Text> texts();
std::vector<Quad> quads();
std::vector<Line> lines();
int count(const char *fn);

// Effects of GLUT calls that tests look at.
struct GlutState {
  int window = 1;          // what glutGetWindow gives
  int destroyed = 0;       // glutDestroyWindow calls
  int redisplays = 0;      // glutPostRedisplay calls
  int swaps = 0;           // glutSwapBuffers calls
  int leave_main_loop = 0; // glutLeaveMainLoop calls
  int cursor = -1;         // last glutSetCursor argument
  int screen_height = 0;   // what glutGet(GLUT_SCREEN_HEIGHT) gives; 0: FreeGLUT cannot tell
  // The callbacks last registered, so a test can tell which function went where.
  void (*display_func)() = nullptr;
  void (*keyboard_func)(unsigned char, int, int) = nullptr;
  void (*close_func)() = nullptr;
  void (*idle_func)() = nullptr;
  // FreeGLUT's hooks for its fatal errors and warnings, as registered.
  void (*error_func)(const char *fmt, va_list ap) = nullptr;
  void (*warning_func)(const char *fmt, va_list ap) = nullptr;
  // Run inside glutCreateWindow when set: a test's stand-in for what FreeGLUT meets there, e.g.
  // report_error("failed to open display '%s'", ":9").
  void (*on_create_window)() = nullptr;
};
GlutState &glut();

// What FreeGLUT does on a fatal error or a warning: calls the registered hook with the format
// and its arguments (nothing when none is registered).
void report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Code points as UTF-8 (the viewer's own encoder), for readable failure messages.
std::string utf8(const std::u32string &s);

} // namespace glrec
