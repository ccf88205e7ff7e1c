// Drawing primitives and the projection, checked through the recorded GL calls.
#include <GL/gl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/primitives.hpp"
#include "render_fixture.hpp"

namespace {

using namespace ostrel;
using render_test::RenderTest;
using render_test::same_color;
using render_test::show;
using ::testing::ElementsAre;

using PrimitivesTest = RenderTest;

std::vector<std::string> call_names() {
  std::vector<std::string> out;
  for (const glrec::Call &c : glrec::calls())
    out.emplace_back(c.fn);
  return out;
}

std::vector<int> drawn_codes() {
  std::vector<int> out;
  for (const glrec::Call &c : glrec::calls()) {
    if (std::string(c.fn) == "glutBitmapCharacter")
      out.push_back(static_cast<int>(c.a[0]));
  }
  return out;
}

TEST_F(PrimitivesTest, DrawTextSetsColourThenRasterPositionThenOneGlyphPerCodePoint) {
  const Color c{0.1, 0.2, 0.3};
  draw_text(12.5, 34.0, U" \u00B0C", c);
  EXPECT_THAT(call_names(), ElementsAre("glColor3f", "glRasterPos2f", "glScissor", "glEnable",
                                        "glutBitmapCharacter", "glutBitmapCharacter",
                                        "glutBitmapCharacter", "glDisable"));
  EXPECT_EQ(glrec::calls()[3].a[0], GL_SCISSOR_TEST);
  EXPECT_EQ(glrec::calls().back().a[0], GL_SCISSOR_TEST);
  const glrec::Call &color = glrec::calls()[0];
  EXPECT_TRUE(same_color({color.a[0], color.a[1], color.a[2]}, c));
  const glrec::Call &pos = glrec::calls()[1];
  EXPECT_EQ(pos.a[0], 12.5);
  EXPECT_EQ(pos.a[1], 34.0);
  EXPECT_THAT(drawn_codes(), ElementsAre(32, 176, 67));
}

TEST_F(PrimitivesTest, DrawTextHandsEveryCodePointToTheFontUnchanged) {
  // Code points above 255 are passed on as they are; the font ignores what it lacks.
  const std::u32string text = U"A\u00E9\u4E2D\U0001F600";
  draw_text(0, 0, text);
  EXPECT_THAT(drawn_codes(), ElementsAre(0x41, 0xE9, 0x4E2D, 0x1F600));
  const std::vector<glrec::Text> texts = glrec::texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(same_color(texts[0].color, COLOR_TEXT)) << "default colour";
}

TEST_F(PrimitivesTest, DrawTextWithEmptyTextDrawsNoGlyph) {
  draw_text(5, 6, U"");
  EXPECT_EQ(glrec::count("glutBitmapCharacter"), 0);
  EXPECT_EQ(glrec::count("glEnable"), 0) << "no scissor for nothing";
}

struct BoxCase {
  const char *what;
  double x, y;
  std::size_t glyphs;
  int window_w, window_h;
  TextBox want;
};

TEST_F(PrimitivesTest, TextBoxHoldsTheGlyphsWithAPixelToSpareAndReachesTheEdgesMesaWouldCut) {
  const BoxCase cases[] = {
      // Glyph rows 96..111, columns 50..94; one pixel more each way.
      {"inside", 50, 100, 5, 600, 260, {49, 95, 47, 18}},
      {"fractional position", 12.5, 34.25, 3, 600, 260, {11, 29, 29, 18}},
      // Mesa's 512-pixel run from x 354 is cut by the right edge: so is the box.
      {"run cut on the right", 354, 100, 8, 600, 260, {353, 95, 247, 18}},
      {"run inside on the right", 354, 100, 8, 900, 260, {353, 95, 74, 18}},
      // The run's 32 rows start 8 below the glyphs' foot (236): 228 + 32 reaches the top.
      {"run cut at the top", 10, 240, 3, 600, 260, {9, 235, 29, 25}},
      {"run inside at the top", 10, 239, 3, 600, 260, {9, 234, 29, 18}},
      // 70 glyphs: a run of 56, then one from x 514 to 1026.
      {"second run inside", 10, 100, 70, 1200, 260, {9, 95, 632, 18}},
      {"second run cut", 10, 100, 70, 1000, 260, {9, 95, 991, 18}},
      {"below and left of the window", -20, -3, 2, 600, 260, {0, 0, 0, 10}},
      {"right of the window", 700, 100, 2, 600, 260, {600, 95, 0, 18}},
  };
  for (const BoxCase &c : cases) {
    SCOPED_TRACE(c.what);
    const TextBox got = text_box(c.x, c.y, c.glyphs, c.window_w, c.window_h);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
  }
}

struct CenterCase {
  double scale;
  std::u32string text;
  double box_y;
  double want_x;
  double want_y;
};

TEST_F(PrimitivesTest, CenteredTextUsesTheScaledCellEstimate) {
  const CenterCase cases[] = {
      {1.0, U"  0.0 %", 100.0, 358.5, 103.5},     // b + 3.5
      {2.0, U"  0.0 %", 100.0, 327.0, 96.0},      // b − 4: below the bar's lower edge
      {0.5, U"  0.0 %", 100.0, 374.25, 107.25},   // starts right of a 300-pixel window
      {1.0, U" 63.0 \u00B0C", 41.5, 354.0, 45.0}, // the degree sign is one cell
      {1.0, U" \u00B0C", 0.0, 376.5, 3.5},
      // 40 cells (360 pixels) are wider than the bar: the start lies left of the box.
      {1.0, std::u32string(40, U'x'), 0.0, 210.0, 3.5},
  };
  for (const CenterCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", text \"" << show(c.text) << "\"");
    glrec::clear();
    g_state.BASE_SCALE = c.scale;
    draw_centered_text_in_bar(BAR_X, c.box_y, BAR_WIDTH, BAR_HEIGHT, c.text, COLOR_LABEL);
    const std::vector<glrec::Text> texts = glrec::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_DOUBLE_EQ(texts[0].x, c.want_x);
    EXPECT_DOUBLE_EQ(texts[0].y, c.want_y);
    EXPECT_EQ(texts[0].text, c.text);
    EXPECT_TRUE(same_color(texts[0].color, COLOR_LABEL));
  }
}

struct BarCase {
  double frac;
  bool filled;
  double fill_right; // x of the fill's right edge
};

TEST_F(PrimitivesTest, BarDrawsBackgroundAndAClampedFillFromTheLeft) {
  const double x = 220, y = 41.5, w = 340, h = 22;
  const BarCase cases[] = {
      {-0.5, false, 0}, {0.0, false, 0},  {0.25, true, 305},
      {0.5, true, 390}, {1.0, true, 560}, {1.7, true, 560},
  };
  for (const BarCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "frac " << c.frac);
    glrec::clear();
    draw_bar(x, y, w, h, c.frac, COLOR_FAN);
    const std::vector<glrec::Quad> q = glrec::quads();
    ASSERT_EQ(q.size(), c.filled ? 2u : 1u);
    EXPECT_TRUE(same_color(q[0].color, COLOR_BAR_BG)) << "background";
    EXPECT_EQ(q[0].x0, x);
    EXPECT_EQ(q[0].y0, y);
    EXPECT_EQ(q[0].x1, x + w);
    EXPECT_EQ(q[0].y1, y + h);
    if (c.filled) {
      EXPECT_TRUE(same_color(q[1].color, COLOR_FAN)) << "fill";
      EXPECT_EQ(q[1].x0, x);
      EXPECT_EQ(q[1].y0, y);
      EXPECT_EQ(q[1].x1, c.fill_right);
      EXPECT_EQ(q[1].y1, y + h);
    }
  }
}

TEST_F(PrimitivesTest, BarQuadsAreCounterClockwiseEachInItsOwnBeginEnd) {
  draw_bar(10, 20, 100, 5, 0.5, COLOR_UTIL, COLOR_DIM);
  EXPECT_THAT(call_names(),
              ElementsAre("glColor3f", "glBegin", "glVertex2f", "glVertex2f", "glVertex2f",
                          "glVertex2f", "glEnd", "glColor3f", "glBegin", "glVertex2f", "glVertex2f",
                          "glVertex2f", "glVertex2f", "glEnd"));
  const std::vector<glrec::Call> &calls = glrec::calls();
  EXPECT_EQ(calls[1].a[0], GL_QUADS);
  const double bg[4][2] = {{10, 20}, {110, 20}, {110, 25}, {10, 25}};
  const double fill[4][2] = {{10, 20}, {60, 20}, {60, 25}, {10, 25}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(calls[2 + k].a[0], bg[k][0]) << "background vertex " << k;
    EXPECT_EQ(calls[2 + k].a[1], bg[k][1]) << "background vertex " << k;
    EXPECT_EQ(calls[9 + k].a[0], fill[k][0]) << "fill vertex " << k;
    EXPECT_EQ(calls[9 + k].a[1], fill[k][1]) << "fill vertex " << k;
  }
  EXPECT_TRUE(same_color({calls[0].a[0], calls[0].a[1], calls[0].a[2]}, COLOR_DIM));
}

TEST_F(PrimitivesTest, MarkerSetsColourAndWidthAndLeavesTheWidthInForce) {
  draw_marker(305, 41.5, 22, COLOR_WARN, 1.0);
  // No call after the line restores the width.
  EXPECT_THAT(call_names(), ElementsAre("glColor3f", "glLineWidth", "glBegin", "glVertex2f",
                                        "glVertex2f", "glEnd"));
  const std::vector<glrec::Line> lines = glrec::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].x0, 305);
  EXPECT_EQ(lines[0].y0, 41.5);
  EXPECT_EQ(lines[0].x1, 305);
  EXPECT_EQ(lines[0].y1, 63.5);
  EXPECT_EQ(lines[0].width, 1.0);
  EXPECT_TRUE(same_color(lines[0].color, COLOR_WARN));
}

TEST_F(PrimitivesTest, InitGlSetsClearColourAndAPixelProjectionOfTheLogicalWindow) {
  g_state.WINDOW_W = 330;
  g_state.WINDOW_H = 143;
  init_gl();
  EXPECT_THAT(call_names(), ElementsAre("glClearColor", "glMatrixMode", "glLoadIdentity",
                                        "gluOrtho2D", "glMatrixMode", "glLoadIdentity"));
  const std::vector<glrec::Call> &calls = glrec::calls();
  EXPECT_THAT(std::vector<double>(calls[0].a, calls[0].a + 4), ElementsAre(0.0, 0.0, 0.0, 1.0));
  EXPECT_EQ(calls[1].a[0], GL_PROJECTION);
  EXPECT_THAT(std::vector<double>(calls[3].a, calls[3].a + 4), ElementsAre(0.0, 330.0, 0.0, 143.0));
  EXPECT_EQ(calls[4].a[0], GL_MODELVIEW);
}

} // namespace
