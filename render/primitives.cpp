#include "render/primitives.hpp"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>

#include "app/state.hpp"

namespace ostrel {

namespace {

// How Mesa's bitmap path batches glyphs (see text_box).
constexpr std::size_t MESA_RUN_GLYPHS = 512 / GLYPH_W;
constexpr double MESA_RUN_W = 512;
constexpr double MESA_RUN_H = 32;
constexpr double MESA_RUN_BELOW = (MESA_RUN_H - FONT_BITMAP_H) / 2;

TextWindow g_text_window;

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

TextBox text_box(double x, double y, std::size_t glyphs, int window_w, int window_h) {
  // A glyph's bitmap is FONT_BITMAP_H rows from FONT_DESCENT below the baseline, placed at
  // floor() of the raster position; that position comes out of the projection in float and may
  // land a hair below a whole pixel, so the box takes one pixel more on every side. The box
  // only ever holds back fragments the font's bitmap would not draw.
  const double left = std::floor(x);
  const double bottom = std::floor(y) - FONT_DESCENT;
  double x1 = left + static_cast<double>(GLYPH_W) * static_cast<double>(glyphs) + 1;
  double y1 = bottom + FONT_BITMAP_H + 1;
  // Mesa gathers the glyphs into runs of MESA_RUN_GLYPHS and draws each run as one
  // MESA_RUN_W x MESA_RUN_H quad (the glyphs MESA_RUN_BELOW rows above its foot). llvmpipe
  // draws a 64 x 64 tile that holds nothing but rectangles by a faster path whose colour
  // rounding differs by a step, and a run's quad cut by the window's right or top edge keeps the
  // partial tiles there off that path. Where the quad would be cut there, the box reaches the
  // edge too, so every pixel of a bar beside the edge comes out as it did without the box.
  const double runs_before_last =
      static_cast<double>(glyphs > 0 ? (glyphs - 1) / MESA_RUN_GLYPHS : 0);
  if (left + runs_before_last * MESA_RUN_GLYPHS * GLYPH_W + MESA_RUN_W >= window_w)
    x1 = window_w;
  if (bottom - MESA_RUN_BELOW + MESA_RUN_H >= window_h)
    y1 = window_h;
  // Clipped to the window, in doubles: no text position can overflow an int here.
  const auto clip = [](double v, int hi) {
    return static_cast<int>(std::max(0.0, std::min(v, static_cast<double>(hi))));
  };
  TextBox box;
  box.x = clip(left - 1, window_w);
  box.y = clip(bottom - 1, window_h);
  box.w = clip(x1, window_w) - box.x;
  box.h = clip(y1, window_h) - box.y;
  return box;
}

void set_text_window(const TextWindow &w) {
  g_text_window = w;
}

void draw_text(double x, double y, std::u32string_view text, Color color) {
  // The raster position takes the colour current when it is set: colour first.
  set_color(color);
  glRasterPos2f(static_cast<GLfloat>(x), static_cast<GLfloat>(y));
  if (text.empty())
    return;
  // Mesa's bitmap path rasterises a whole 512 x 32 quad for every run of glyphs, which in
  // software is most of a frame's work; the scissor box keeps it to the glyphs' own pixels.
  // The box is in window pixels, where the raster position lands (glyphs never scale).
  const TextWindow &tw = g_text_window;
  const TextBox box = text_box(tw.x0 + x * tw.sx, tw.y0 + y * tw.sy, text.size(),
                               tw.window_w > 0 ? tw.window_w : g_state.WINDOW_W,
                               tw.window_h > 0 ? tw.window_h : g_state.WINDOW_H);
  glScissor(box.x, box.y, box.w, box.h);
  glEnable(GL_SCISSOR_TEST);
  for (char32_t cp : text) {
    // The font has glyphs for 1..255 only and ignores the rest; code points above INT_MAX
    // cannot occur in decoded text.
    glutBitmapCharacter(GLUT_BITMAP_9_BY_15, static_cast<int>(cp));
  }
  glDisable(GL_SCISSOR_TEST);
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
