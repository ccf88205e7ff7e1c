// Showing the frame N times larger, each pixel an N x N block: the frame is drawn as always, in
// its own pixels, in the window's top-left corner; its area is then copied into a texture and
// drawn over the whole window as one quad sampled at the nearest texel. Needs OpenGL 1.1 alone
// (so indirect GLX, over ssh -X, serves) and stays on the GL's side: nothing read back. Only
// start-up and the display callback call these, with the window's context current, and only
// when N > 1: at 1 no call of a frame changes.
#pragma once

#include <string>

namespace ostrel::magnify {

// The texture the frame is copied into, or why there can be none.
struct Plan {
  int tex_w = 0, tex_h = 0;
  std::string why_not; // empty: the plan works
};

// Pure: the texture for a `frame_w` x `frame_h` frame, given what the context says of itself
// (GL_VERSION, GL_EXTENSIONS, GL_MAX_TEXTURE_SIZE). A power of two on each side unless the
// context has textures of any size (OpenGL 2.0, or GL_ARB_texture_non_power_of_two).
Plan plan(const char *gl_version, const char *gl_extensions, int max_texture, int frame_w,
          int frame_h);

// Makes the texture, once. Empty when the frame can be shown `scale` times larger, else why not
// (nothing is left set up then).
std::string prepare(int frame_w, int frame_h, int scale);
// Before a frame is drawn, given the window's size now (0 x 0: not known yet, the size it was
// made with): the frame's own viewport.
void begin_frame(int window_w, int window_h);
// After it is drawn, before the buffers are swapped: the frame magnified over the window.
void show_frame();
// Whether the frame of this frame lies in the window's top-left corner, its own size, as
// begin_frame set it (false: drawn over the whole window, squeezed).
bool frame_in_corner();

} // namespace ostrel::magnify
