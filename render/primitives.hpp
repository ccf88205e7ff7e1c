// Drawing primitives, palette and projection. Immediate-mode fixed-function GL and the 9x15
// bitmap font; no state of their own beyond what they leave in GL. Only the display callback
// (and init_gl at start-up) may call these, with the window's context current.
#pragma once

#include <cstddef>
#include <string_view>

#include "render/color.hpp"

namespace ostrel {

inline constexpr Color COLOR_BG{0.0, 0.0, 0.0};
inline constexpr Color COLOR_TEXT{0.9, 0.9, 0.9};
inline constexpr Color COLOR_LABEL{0.8, 0.8, 0.8};
inline constexpr Color COLOR_BAR_BG{0.15, 0.15, 0.15};
inline constexpr Color COLOR_UTIL{0.2, 0.7, 0.2};
inline constexpr Color COLOR_TEMP{0.8, 0.4, 0.0};
inline constexpr Color COLOR_POWER{0.3, 0.5, 1.0};
inline constexpr Color COLOR_MEM_UTIL{0.5, 0.8, 0.3};
inline constexpr Color COLOR_FAN{0.8, 0.8, 0.1};
inline constexpr Color COLOR_VRAM{0.5, 0.6, 0.9};
inline constexpr Color COLOR_WARN{0.9, 0.25, 0.1};
inline constexpr Color COLOR_DIM{0.6, 0.6, 0.6};

// Horizontal geometry in pixels; never scaled.
inline constexpr int BAR_X = 220;
inline constexpr int BAR_WIDTH = 340;
inline constexpr int BAR_HEIGHT = 22;
inline constexpr int TEXT_X = 50;

// The bitmap font's cell; glyphs never scale.
inline constexpr int GLYPH_W = 9;
inline constexpr int GLYPH_H = 15;

// The font's bitmaps: FONT_BITMAP_H rows, the lowest FONT_DESCENT below the baseline.
inline constexpr int FONT_BITMAP_H = 16;
inline constexpr int FONT_DESCENT = 4;

// The window pixels a text of `glyphs` glyphs at raster position (x, y), in window pixels, can
// touch, with a pixel to spare on each side, clipped to the window: the scissor box of
// draw_text.
struct TextBox {
  int x = 0, y = 0, w = 0, h = 0;
};
TextBox text_box(double x, double y, std::size_t glyphs, int window_w, int window_h);

// Where the frame's coordinates land in the window this frame: window x = x0 + x * sx, window
// y = y0 + y * sy, in a window of window_w x window_h. The display callback sets it before
// drawing (set_text_window); by default the frame fills a window of its own size.
struct TextWindow {
  double x0 = 0, y0 = 0, sx = 1, sy = 1;
  int window_w = 0, window_h = 0; // 0: the frame's size (WINDOW_W x WINDOW_H)
};
void set_text_window(const TextWindow &w);

// Text is a sequence of code points, drawn one glyph per code point.
void draw_text(double x, double y, std::u32string_view text, Color color = COLOR_TEXT);
void draw_centered_text_in_bar(double x, double y, double width, double height,
                               std::u32string_view text, Color color = COLOR_TEXT);
void draw_bar(double x, double y, double width, double height, double frac, Color color,
              Color bg_color = COLOR_BAR_BG);
void draw_marker(double x, double y, double height, Color color, double width);
void init_gl();

} // namespace ostrel
