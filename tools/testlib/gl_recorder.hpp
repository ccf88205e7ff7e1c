// A recording stand-in for the GL, GLU and GLUT functions the viewer calls. Linked into unit
// tests and benchmarks in place of the real libraries, it records each call so that a frame's
// composition (positions, colours, order) can be checked without a display. Recording does
// not allocate once the buffer has grown, so allocation counts stay the viewer's own.
#pragma once

#include <cstdarg>
#include <optional>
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
  // What glutGet(GLUT_WINDOW_WIDTH / _HEIGHT) gives: set by glutInitWindowSize and
  // glutReshapeWindow, as the window manager would leave them.
  int window_w = 0, window_h = 0;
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
  // What the context says of itself (glGetString, glGetIntegerv(GL_MAX_TEXTURE_SIZE)), and the
  // error glGetError gives once after a glTexImage2D (then GL_NO_ERROR).
  const char *gl_version = "4.5 (Compatibility Profile) Mesa";
  const char *gl_extensions = "";
  int max_texture_size = 16384;
  unsigned tex_image_error = 0;
  // The display the start-up asks before making the window (XOpenDisplay): none unless a test
  // sets `display`, so that no test meets the desktop of the machine it runs on; then its
  // RESOURCE_MANAGER (nothing: no property) and its screen's width.
  bool display = false;
  std::optional<std::string> resources;
  int screen_width = 0;
  int displays_open = 0; // XOpenDisplay minus XCloseDisplay
};
GlutState &glut();
// The error the next glGetError gives (set by glTexImage2D from GlutState::tex_image_error).
unsigned &pending_error();

// What FreeGLUT does on a fatal error or a warning: calls the registered hook with the format
// and its arguments (nothing when none is registered).
void report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Code points as UTF-8 (the viewer's own encoder), for readable failure messages.
std::string utf8(const std::u32string &s);

} // namespace glrec
