#include "gl_recorder.hpp"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>
#include <GL/glx.h>

#include <cstring>
#include <utility>

#include "telemetry/utf8.hpp"

namespace glrec {

namespace {

std::vector<Call> &storage() {
  static std::vector<Call> v = [] {
    std::vector<Call> init;
    init.reserve(1 << 16);
    return init;
  }();
  return v;
}

void rec(const char *fn, std::initializer_list<double> args = {}) {
  Call c{fn, {0, 0, 0, 0}, 0};
  for (double a : args) {
    if (c.n < 4)
      c.a[c.n++] = a;
  }
  storage().push_back(c);
}

} // namespace

unsigned &pending_error() {
  static unsigned error = 0;
  return error;
}

std::vector<Call> &calls() {
  return storage();
}
void clear() {
  storage().clear();
  glut() = GlutState{};
  pending_error() = 0;
}

GlutState &glut() {
  static GlutState s;
  return s;
}

int count(const char *fn) {
  int n = 0;
  for (const Call &c : storage())
    n += std::strcmp(c.fn, fn) == 0;
  return n;
}

std::vector<Text> texts() {
  std::vector<Text> out;
  Rgb color{0, 0, 0};
  bool open = false;
  for (const Call &c : storage()) {
    if (std::strcmp(c.fn, "glColor3f") == 0) {
      color = {c.a[0], c.a[1], c.a[2]};
      open = false;
    } else if (std::strcmp(c.fn, "glRasterPos2f") == 0) {
      out.push_back({c.a[0], c.a[1], color, {}});
      open = true;
    } else if (std::strcmp(c.fn, "glutBitmapCharacter") == 0 && open) {
      out.back().text.push_back(static_cast<char32_t>(c.a[0]));
    } else if (std::strcmp(c.fn, "glBegin") == 0) {
      open = false;
    }
  }
  return out;
}

namespace {
template <typename F> void each_primitive(GLenum mode, F f) {
  Rgb color{0, 0, 0};
  double width = 1.0;
  std::vector<const Call *> verts;
  bool in = false;
  for (const Call &c : storage()) {
    if (std::strcmp(c.fn, "glColor3f") == 0)
      color = {c.a[0], c.a[1], c.a[2]};
    if (std::strcmp(c.fn, "glLineWidth") == 0)
      width = c.a[0];
    if (std::strcmp(c.fn, "glBegin") == 0) {
      in = static_cast<GLenum>(c.a[0]) == mode;
      verts.clear();
    }
    if (in && std::strcmp(c.fn, "glVertex2f") == 0)
      verts.push_back(&c);
    if (in && std::strcmp(c.fn, "glEnd") == 0) {
      f(verts, color, width);
      in = false;
    }
  }
}
} // namespace

std::vector<Quad> quads() {
  std::vector<Quad> out;
  each_primitive(GL_QUADS, [&](const std::vector<const Call *> &v, Rgb color, double) {
    if (v.size() == 4)
      out.push_back({v[0]->a[0], v[0]->a[1], v[2]->a[0], v[2]->a[1], color});
  });
  return out;
}

std::vector<Line> lines() {
  std::vector<Line> out;
  each_primitive(GL_LINES, [&](const std::vector<const Call *> &v, Rgb color, double width) {
    if (v.size() == 2)
      out.push_back({v[0]->a[0], v[0]->a[1], v[1]->a[0], v[1]->a[1], color, width});
  });
  return out;
}

std::string utf8(const std::u32string &s) {
  return ostrel::encode_utf8(s);
}

void report_error(const char *fmt, ...) {
  if (!glut().error_func)
    return;
  va_list ap;
  va_start(ap, fmt);
  glut().error_func(fmt, ap);
  va_end(ap);
}

void report_warning(const char *fmt, ...) {
  if (!glut().warning_func)
    return;
  va_list ap;
  va_start(ap, fmt);
  glut().warning_func(fmt, ap);
  va_end(ap);
}

} // namespace glrec

using glrec::glut;
using glrec::pending_error;
using glrec::rec;

extern "C" {

// GL
void glClear(GLbitfield mask) {
  rec("glClear", {static_cast<double>(mask)});
}
void glClearColor(GLclampf r, GLclampf g, GLclampf b, GLclampf a) {
  rec("glClearColor", {r, g, b, a});
}
void glColor3f(GLfloat r, GLfloat g, GLfloat b) {
  rec("glColor3f", {r, g, b});
}
void glBegin(GLenum mode) {
  rec("glBegin", {static_cast<double>(mode)});
}
void glEnd(void) {
  rec("glEnd");
}
void glVertex2f(GLfloat x, GLfloat y) {
  rec("glVertex2f", {x, y});
}
void glLineWidth(GLfloat w) {
  rec("glLineWidth", {w});
}
void glTexCoord2f(GLfloat s, GLfloat t) {
  rec("glTexCoord2f", {s, t});
}
void glViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
  rec("glViewport", {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                     static_cast<double>(h)});
}
void glEnable(GLenum cap) {
  rec("glEnable", {static_cast<double>(cap)});
}
void glDisable(GLenum cap) {
  rec("glDisable", {static_cast<double>(cap)});
}
const GLubyte *glGetString(GLenum name) {
  rec("glGetString", {static_cast<double>(name)});
  const char *s = name == GL_VERSION      ? glut().gl_version
                  : name == GL_EXTENSIONS ? glut().gl_extensions
                                          : nullptr;
  return reinterpret_cast<const GLubyte *>(s);
}
void glGetIntegerv(GLenum name, GLint *value) {
  rec("glGetIntegerv", {static_cast<double>(name)});
  if (value)
    *value = name == GL_MAX_TEXTURE_SIZE ? glut().max_texture_size : 0;
}
GLenum glGetError(void) {
  rec("glGetError");
  return static_cast<GLenum>(std::exchange(pending_error(), 0u));
}
void glGenTextures(GLsizei n, GLuint *textures) {
  rec("glGenTextures", {static_cast<double>(n)});
  for (GLsizei i = 0; i < n; ++i)
    textures[i] = static_cast<GLuint>(7 + i);
}
void glDeleteTextures(GLsizei n, const GLuint *textures) {
  rec("glDeleteTextures", {static_cast<double>(n), n > 0 ? static_cast<double>(textures[0]) : 0});
}
void glBindTexture(GLenum target, GLuint texture) {
  rec("glBindTexture", {static_cast<double>(target), static_cast<double>(texture)});
}
void glTexParameteri(GLenum target, GLenum name, GLint value) {
  rec("glTexParameteri",
      {static_cast<double>(target), static_cast<double>(name), static_cast<double>(value)});
}
void glTexEnvi(GLenum target, GLenum name, GLint value) {
  rec("glTexEnvi",
      {static_cast<double>(target), static_cast<double>(name), static_cast<double>(value)});
}
// Recorded: internal format, width, height, whether data came (never, here).
void glTexImage2D(GLenum, GLint, GLint internal, GLsizei w, GLsizei h, GLint, GLenum, GLenum,
                  const void *data) {
  rec("glTexImage2D", {static_cast<double>(internal), static_cast<double>(w),
                       static_cast<double>(h), data ? 1.0 : 0.0});
  pending_error() = glut().tex_image_error;
}
// Recorded: the source rectangle, x, y, width, height.
void glCopyTexSubImage2D(GLenum, GLint, GLint, GLint, GLint x, GLint y, GLsizei w, GLsizei h) {
  rec("glCopyTexSubImage2D", {static_cast<double>(x), static_cast<double>(y),
                              static_cast<double>(w), static_cast<double>(h)});
}
void glRasterPos2f(GLfloat x, GLfloat y) {
  rec("glRasterPos2f", {x, y});
}
void glScissor(GLint x, GLint y, GLsizei w, GLsizei h) {
  rec("glScissor", {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                    static_cast<double>(h)});
}
void glMatrixMode(GLenum mode) {
  rec("glMatrixMode", {static_cast<double>(mode)});
}
void glLoadIdentity(void) {
  rec("glLoadIdentity");
}
// GLU
void gluOrtho2D(GLdouble l, GLdouble r, GLdouble b, GLdouble t) {
  rec("gluOrtho2D", {l, r, b, t});
}

// GLUT
void *glutBitmap9By15 = nullptr;
void glutBitmapCharacter(void *font, int c) {
  if (font == GLUT_BITMAP_9_BY_15)
    rec("glutBitmapCharacter", {static_cast<double>(c)});
}
void glutSwapBuffers(void) {
  glut().swaps++;
  rec("glutSwapBuffers");
}
void glutReshapeWindow(int w, int h) {
  glut().window_w = w;
  glut().window_h = h;
  rec("glutReshapeWindow", {static_cast<double>(w), static_cast<double>(h)});
}
void glutPostRedisplay(void) {
  glut().redisplays++;
  rec("glutPostRedisplay");
}
void glutSetCursor(int cursor) {
  glut().cursor = cursor;
  rec("glutSetCursor", {static_cast<double>(cursor)});
}
int glutGet(GLenum what) {
  rec("glutGet", {static_cast<double>(what)});
  switch (what) {
  case GLUT_SCREEN_HEIGHT:
    return glut().screen_height;
  case GLUT_WINDOW_WIDTH:
    return glut().window_w;
  case GLUT_WINDOW_HEIGHT:
    return glut().window_h;
  default:
    return 0;
  }
}
int glutGetWindow(void) {
  return glut().window;
}
void glutDestroyWindow(int win) {
  glut().destroyed++;
  if (glut().window == win)
    glut().window = 0;
  rec("glutDestroyWindow", {static_cast<double>(win)});
}
void glutLeaveMainLoop(void) {
  glut().leave_main_loop++;
  rec("glutLeaveMainLoop");
}
void glutInit(int *, char **) {
  rec("glutInit");
}
void glutInitDisplayMode(unsigned int mode) {
  rec("glutInitDisplayMode", {static_cast<double>(mode)});
}
void glutInitWindowSize(int w, int h) {
  glut().window_w = w;
  glut().window_h = h;
  rec("glutInitWindowSize", {static_cast<double>(w), static_cast<double>(h)});
}
void glutInitWindowPosition(int x, int y) {
  rec("glutInitWindowPosition", {static_cast<double>(x), static_cast<double>(y)});
}
int glutCreateWindow(const char *) {
  rec("glutCreateWindow");
  if (glut().on_create_window)
    glut().on_create_window();
  return 1;
}
void glutInitErrorFunc(void (*f)(const char *, va_list)) {
  glut().error_func = f;
  rec("glutInitErrorFunc");
}
void glutInitWarningFunc(void (*f)(const char *, va_list)) {
  glut().warning_func = f;
  rec("glutInitWarningFunc");
}
void glutSetOption(GLenum what, int value) {
  rec("glutSetOption", {static_cast<double>(what), static_cast<double>(value)});
}
void glutDisplayFunc(void (*f)(void)) {
  glut().display_func = f;
  rec("glutDisplayFunc");
}
void glutKeyboardFunc(void (*f)(unsigned char, int, int)) {
  glut().keyboard_func = f;
  rec("glutKeyboardFunc");
}
void glutWMCloseFunc(void (*f)(void)) {
  glut().close_func = f;
  rec("glutWMCloseFunc");
}
void glutIdleFunc(void (*f)(void)) {
  glut().idle_func = f;
  rec("glutIdleFunc");
}
void glutMainLoop(void) {
  rec("glutMainLoop");
}
// No display here: the window's wait waits for a signal's interrupt_wait alone (or plainly
// sleeps, before the window is opened), and the window gets no X properties.
Display *glXGetCurrentDisplay(void) {
  return nullptr;
}
GLXDrawable glXGetCurrentDrawable(void) {
  return 0;
}
// Asked only when a context could not be made: no configurations, so no context of its own.
GLXFBConfig *glXChooseFBConfig(Display *, int, const int *, int *count) {
  if (count)
    *count = 0;
  return nullptr;
}
GLXContext glXCreateNewContext(Display *, GLXFBConfig, int, GLXContext, Bool) {
  return nullptr;
}
void glXDestroyContext(Display *, GLXContext) {}
} // extern "C"
