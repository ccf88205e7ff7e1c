// The map of the window being made, with its identity put on first. FreeGLUT creates and maps
// its window inside one call, and a window manager applies its per-application rules when it
// first manages the window, so the class must be there before the map request. The program
// defines the XMapWindow that FreeGLUT's call reaches before libX11's (app/map_window.cpp) and
// exports it by name; that definition only hands the call here.
#pragma once

#include <X11/Xlib.h>

namespace ostrel::window {

// Puts the class, pid, title and icon on `window` when it is the one `open` is making and has not
// had them yet, then maps it through libX11's XMapWindow. Where that cannot be found (a static
// link, where the program's definition is the only one), through XMapRaised, which sends the
// same map request after raising the window among its siblings. Always maps; returns what Xlib
// returns.
int map_with_identity(Display *display, Window window);

} // namespace ostrel::window
