#include "render/magnify.hpp"

#include <GL/gl.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace ostrel::magnify {

namespace {

struct Magnifier {
  GLuint texture = 0;
  int w = 0, h = 0, scale = 1;
  GLfloat s = 1, t = 1; // the frame's share of the texture
  // This frame's: the window's size, where the frame's bottom row lies, whether it is magnified.
  int win_w = 0, win_h = 0, bottom = 0;
  bool active = false;
};
Magnifier g_mag;

int power_of_two_at_least(int n) {
  int p = 1;
  while (p < n && p < (1 << 30))
    p <<= 1;
  return p;
}

bool has_extension(const char *extensions, std::string_view name) {
  if (!extensions)
    return false;
  const std::string_view all = extensions;
  for (std::size_t at = all.find(name); at != std::string_view::npos; at = all.find(name, at + 1)) {
    const bool starts = at == 0 || all[at - 1] == ' ';
    const std::size_t end = at + name.size();
    if (starts && (end == all.size() || all[end] == ' '))
      return true;
  }
  return false;
}

std::string size_text(int w, int h) {
  return std::to_string(w) + " x " + std::to_string(h);
}

} // namespace

Plan plan(const char *gl_version, const char *gl_extensions, int max_texture, int frame_w,
          int frame_h) {
  Plan out;
  int major = 0;
  int minor = 0;
  if (!gl_version || std::sscanf(gl_version, "%d.%d", &major, &minor) != 2) {
    out.why_not = "OpenGL does not give its version";
    return out;
  }
  if (major < 1 || (major == 1 && minor < 1)) {
    out.why_not = "OpenGL " + std::to_string(major) + "." + std::to_string(minor) +
                  " cannot copy the frame into a texture, which needs 1.1";
    return out;
  }
  const bool any_size =
      major >= 2 || has_extension(gl_extensions, "GL_ARB_texture_non_power_of_two");
  out.tex_w = any_size ? frame_w : power_of_two_at_least(frame_w);
  out.tex_h = any_size ? frame_h : power_of_two_at_least(frame_h);
  if (out.tex_w > max_texture || out.tex_h > max_texture)
    out.why_not = "the frame, " + size_text(frame_w, frame_h) + ", needs a " +
                  size_text(out.tex_w, out.tex_h) +
                  " texture, larger than OpenGL's largest here, " +
                  size_text(max_texture, max_texture);
  return out;
}

std::string prepare(int frame_w, int frame_h, int scale) {
  GLint max_texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  const Plan p = plan(reinterpret_cast<const char *>(glGetString(GL_VERSION)),
                      reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)), max_texture,
                      frame_w, frame_h);
  if (!p.why_not.empty())
    return p.why_not;
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  } // errors of earlier calls are not the texture's
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Nearest texel both ways: every window pixel is one frame pixel, unblended; no mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The texel's colour as it is, whatever colour the drawing left current.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, p.tex_w, p.tex_h, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &texture);
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(error));
    return "OpenGL could not make a " + size_text(p.tex_w, p.tex_h) + " texture (GL error " + code +
           ")";
  }
  g_mag = {};
  g_mag.texture = texture;
  g_mag.w = frame_w;
  g_mag.h = frame_h;
  g_mag.scale = scale;
  g_mag.s = static_cast<GLfloat>(frame_w) / static_cast<GLfloat>(p.tex_w);
  g_mag.t = static_cast<GLfloat>(frame_h) / static_cast<GLfloat>(p.tex_h);
  return {};
}

void begin_frame(int window_w, int window_h) {
  const bool known = window_w > 0 && window_h > 0;
  g_mag.win_w = known ? window_w : g_mag.scale * g_mag.w;
  g_mag.win_h = known ? window_h : g_mag.scale * g_mag.h;
  // A window made smaller than the frame (a tiling window manager's tile) cannot hold it: the
  // frame is then drawn over the window directly, squeezed, as at display scale 1.
  g_mag.active = g_mag.win_w >= g_mag.w && g_mag.win_h >= g_mag.h;
  if (!g_mag.active) {
    glViewport(0, 0, g_mag.win_w, g_mag.win_h);
    return;
  }
  // The frame lies in the window's top-left corner, where it lies in a window of its own size:
  // a renderer that works in tiles from the top of the buffer (Mesa's llvmpipe) then cuts it
  // into the same tiles, and rounds a colour that falls halfway between two steps the same way.
  g_mag.bottom = g_mag.win_h - g_mag.h;
  glViewport(0, g_mag.bottom, g_mag.w, g_mag.h);
  // Nothing outside the frame is shown, so nothing there is cleared or drawn (the clear would
  // cover the whole window, and a text's bitmaps may run past the frame's edge).
  glScissor(0, g_mag.bottom, g_mag.w, g_mag.h);
  glEnable(GL_SCISSOR_TEST);
}

bool frame_in_corner() {
  return g_mag.active;
}

void show_frame() {
  if (!g_mag.active)
    return;
  glDisable(GL_SCISSOR_TEST);
  // From the back buffer, where the frame was just drawn; the texture stays bound from prepare.
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, g_mag.bottom, g_mag.w, g_mag.h);
  // Over the whole window: N times the frame, or stretched to a window resized since, as the
  // frame is at display scale 1. The projection is the frame's, so its corners are the window's.
  glViewport(0, 0, g_mag.win_w, g_mag.win_h);
  const auto w = static_cast<GLfloat>(g_mag.w);
  const auto h = static_cast<GLfloat>(g_mag.h);
  glEnable(GL_TEXTURE_2D);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(0, 0);
  glTexCoord2f(g_mag.s, 0);
  glVertex2f(w, 0);
  glTexCoord2f(g_mag.s, g_mag.t);
  glVertex2f(w, h);
  glTexCoord2f(0, g_mag.t);
  glVertex2f(0, h);
  glEnd();
  glDisable(GL_TEXTURE_2D);
}

} // namespace ostrel::magnify
