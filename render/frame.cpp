#include "render/frame.hpp"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/state.hpp"
#include "render/magnify.hpp"
#include "render/no_gpu.hpp"
#include "render/primitives.hpp"
#include "render/rows.hpp"
#include "render/window.hpp"

namespace ostrel {

namespace {

constexpr Color COLOR_NO_GPU{0.9, 0.6, 0.6};
constexpr Color COLOR_HEADER{0.75, 0.85, 1.0};
constexpr Color COLOR_FPS{0.7, 0.9, 0.7};
constexpr Color COLOR_HELP{0.8, 0.8, 0.95};

constexpr std::u32string_view NO_GPU_MESSAGE = U"NVML unavailable or no GPUs detected.";
constexpr std::u32string_view HELP_LINES[] = {
    U"Keys: q/ESC quit, s toggle smoothing, [ ] adjust alpha, f toggle FPS,",
    U"      b toggle extra bars, c toggle cursor, h help.",
    U"Tip: --gpus all | 0 | 0,2,4 | 0-2,4  to select which GPUs to display.",
};

// Text buffers reused from frame to frame, so a steady frame allocates nothing.
struct FrameText {
  std::u32string header, label, value, fps;
};

FrameText &frame_text() {
  static FrameText text;
  return text;
}

void draw_row_label(std::string_view label, double y, std::u32string &buf) {
  buf.clear();
  append_ascii(buf, label);
  buf.push_back(U':');
  draw_text(TEXT_X, y, buf, COLOR_LABEL);
}

// A row of a panel that is not read, whatever the cause: an empty bar with the look's word in
// it, nothing that could pass for a reading of 0. Every not-read look is drawn here.
void draw_not_read_row(const Row &row, double y2, double bar_y, PanelLook look,
                       std::u32string &buf) {
  draw_bar(BAR_X, bar_y, BAR_WIDTH, BAR_HEIGHT, 0.0, row.color);
  draw_row_label(row.label, y2, buf);
  draw_centered_text_in_bar(BAR_X, bar_y, BAR_WIDTH, BAR_HEIGHT, look_word(look), COLOR_DIM);
}

// The finished frame to the screen: magnified first when the display scale is above 1.
void present(const RunState &st) {
  if (st.DISPLAY_SCALE > 1)
    magnify::show_frame();
  window::swap_buffers();
}

} // namespace

void display() {
  RunState &st = g_state;
  // The window's size as FreeGLUT knows it (no request to the server): a window resized by its
  // user or window manager shows the frame stretched, and the texts' scissor boxes follow.
  window::Size win{};
  if (st.DISPLAY_SCALE > 1) {
    win = window::size();
    magnify::begin_frame(win.w, win.h);
  }
  glClear(GL_COLOR_BUFFER_BIT);
  if (st.DISPLAY_SCALE <= 1)
    win = window::size();
  const int win_w = win.w > 0 ? win.w : st.DISPLAY_SCALE * st.WINDOW_W;
  const int win_h = win.h > 0 ? win.h : st.DISPLAY_SCALE * st.WINDOW_H;
  if (st.DISPLAY_SCALE > 1 && magnify::frame_in_corner())
    set_text_window({0, static_cast<double>(win_h - st.WINDOW_H), 1, 1, win_w, win_h});
  else
    set_text_window({0, 0, static_cast<double>(win_w) / st.WINDOW_W,
                     static_cast<double>(win_h) / st.WINDOW_H, win_w, win_h});
  if (st.gpu_samples.empty()) {
    draw_text(NO_GPU_TEXT_X, st.WINDOW_H / 2, NO_GPU_MESSAGE, COLOR_NO_GPU);
    // Laid out at each frame: only the window's own events draw it, and rarely.
    if (st._start_cause)
      for (const CauseLine &line : no_gpu_lines(*st._start_cause, st.WINDOW_W, st.WINDOW_H))
        draw_text(NO_GPU_TEXT_X, line.y, line.text, line.reason ? COLOR_TEXT : COLOR_LABEL);
    present(st);
    return;
  }
  FrameText &text = frame_text();
  const double s = st.BASE_SCALE;
  char num[32];
  for (size_t i = 0; i < st.gpu_samples.size(); ++i) {
    const GPUSample &sample = st.gpu_samples[i];
    const NVMLReader &reader = st.gpu_readers[i];
    // In double: no product of a panel index and a height can overflow.
    const double offset = static_cast<double>(i) * st.PER_GPU_HEIGHT;

    text.header.clear();
    std::snprintf(num, sizeof num, "[GPU %d] ", reader.gpu_index);
    append_ascii(text.header, num);
    text.header += reader.name;
    draw_text(TEXT_X, offset + st.PER_GPU_HEIGHT - trunc_px(25 * s), text.header, COLOR_HEADER);

    const PanelLook look = panel_look(i);
    for (const Row &row : st.LINES_ONEBLOCK) {
      const double y2 = row.y + offset;
      const double bar_y = y2 - (BAR_HEIGHT - 5) / 2.0;
      if (look != PanelLook::live) {
        draw_not_read_row(row, y2, bar_y, look, text.label);
        continue;
      }
      const double frac = frac_for(row.label, sample);
      const Color bar_color = row.label == LABEL_TEMP ? temp_color(frac) : row.color;
      draw_bar(BAR_X, bar_y, BAR_WIDTH, BAR_HEIGHT, frac, bar_color);
      if (row.label == LABEL_POWER && sample.power_limit > 1.0 && sample.power_draw) {
        // The bar's full length stands for the limit; the marker sits at its end. A draw that
        // was never read is an "N/A" row like the fan's, with no marker.
        draw_marker(BAR_X + BAR_WIDTH, bar_y, BAR_HEIGHT, COLOR_DIM, 1.0);
      }
      if (row.label == LABEL_VRAM && sample.vram_total > 0) {
        const double u = std::min(1.0, std::max(0.0, sample.vram_used / sample.vram_total));
        draw_marker(BAR_X + BAR_WIDTH * u, bar_y, BAR_HEIGHT, COLOR_DIM, 1.0);
      }
      draw_row_label(row.label, y2, text.label);
      value_for_into(row.label, sample, text.value);
      draw_centered_text_in_bar(BAR_X, bar_y, BAR_WIDTH, BAR_HEIGHT, text.value, COLOR_TEXT);
    }
  }
  if (st.SHOW_FPS) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "FPS: %.1f", st._fps_value);
    text.fps.clear();
    append_ascii(text.fps, buf);
    draw_text(10, st.WINDOW_H - trunc_px(20 * s), text.fps, COLOR_FPS);
  }
  if (st.SHOW_HELP) {
    const int top = st.WINDOW_H - trunc_px(40 * s);
    const int step = trunc_px(18 * s);
    for (int k = 0; k < 3; ++k)
      draw_text(10, top - k * step, HELP_LINES[k], COLOR_HELP);
  }
  present(st);

  st._fps_counter += 1;
  // The monotonic clock: a system time set back would freeze the meter for as long.
  const double now = g_clocks.monotonic();
  if (now - st._fps_last >= 1.0) {
    st._fps_value = st._fps_counter / (now - st._fps_last);
    st._fps_counter = 0;
    st._fps_last = now;
  }
}

} // namespace ostrel
