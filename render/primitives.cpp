#include "render/primitives.hpp"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>

#include "app/state.hpp"

namespace ostrel {

namespace {

void set_color(Color c) {
  glColor3f(static_cast<GLfloat>(c.r), static_cast<GLfloat>(c.g), static_cast<GLfloat>(c.b));
}

void quad(double x, double y, double w, double h) {
  glBegin(GL_QUADS);
  glVertex2f(static_cast<GLfloat>(x), static_cast<GLfloat>(y));
  glVertex2f(static_cast<GLfloat>(x + w), static_cast<GLfloat>(y));
  glVertex2f(static_cast<GLfloat>(x + w), static_cast<GLfloat>(y + h));
  glVertex2f(static_cast<GLfloat>(x), static_cast<GLfloat>(y + h));
  glEnd();
}

} // namespace

void draw_text(double x, double y, std::u32string_view text, Color color) {
  // The raster position takes the colour current when it is set: colour first.
  set_color(color);
  glRasterPos2f(static_cast<GLfloat>(x), static_cast<GLfloat>(y));
  for (char32_t cp : text) {
    // The font has glyphs for 1..255 only and ignores the rest; code points above INT_MAX
    // cannot occur in decoded text.
    glutBitmapCharacter(GLUT_BITMAP_9_BY_15, static_cast<int>(cp));
  }
}

void draw_centered_text_in_bar(double x, double y, double width, double height,
                               std::u32string_view text, Color color) {
  const double cell_w = GLYPH_W * g_state.BASE_SCALE;
  const double cell_h = GLYPH_H * g_state.BASE_SCALE;
  const double est_w = cell_w * static_cast<double>(text.size());
  draw_text(x + (width - est_w) / 2, y + (height - cell_h) / 2, text, color);
}

void draw_bar(double x, double y, double width, double height, double frac, Color color,
              Color bg_color) {
  const double f = std::max(0.0, std::min(1.0, frac));
  set_color(bg_color);
  quad(x, y, width, height);
  if (f > 0.0) {
    set_color(color);
    quad(x, y, width * f, height);
  }
}

void draw_marker(double x, double y, double height, Color color, double width) {
  set_color(color);
  glLineWidth(static_cast<GLfloat>(width)); // left in force for later lines
  glBegin(GL_LINES);
  glVertex2f(static_cast<GLfloat>(x), static_cast<GLfloat>(y));
  glVertex2f(static_cast<GLfloat>(x), static_cast<GLfloat>(y + height));
  glEnd();
}

void init_gl() {
  glClearColor(static_cast<GLfloat>(COLOR_BG.r), static_cast<GLfloat>(COLOR_BG.g),
               static_cast<GLfloat>(COLOR_BG.b), 1.0f);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(0, g_state.WINDOW_W, 0, g_state.WINDOW_H);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

} // namespace ostrel
