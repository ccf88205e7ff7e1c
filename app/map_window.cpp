// FreeGLUT maps its window with XMapWindow. This definition, in the program itself and exported
// by name (app/exports.list), comes before libX11's when the dynamic linker binds FreeGLUT's
// call, so the window has its class when the window manager first sees it. It lives here rather
// than in ostrel_core: a symbol of a static library leaves the dynamic symbol table under
// -Wl,--exclude-libs,ALL, and the call would then go straight to libX11.
#include "render/map_window.hpp"

extern "C" __attribute__((visibility("default"))) int XMapWindow(Display *display, Window window) {
  return ostrel::window::map_with_identity(display, window);
}
