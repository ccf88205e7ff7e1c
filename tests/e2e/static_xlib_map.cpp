// A program with libX11 linked in statically, as in a static build of the viewer: the viewer's
// own XMapWindow (app/map_window.cpp) is then the only one, and libX11's cannot be found through
// dlsym(RTLD_NEXT). Maps a window through it on $DISPLAY. Exits 0 once the window is viewable,
// 1 when it is not within 10 s (a window manager may map it some time after the request), 2 when
// the setup is not what it should be.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdio>

int main() {
  if (dlsym(RTLD_NEXT, "XMapWindow") || dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD)) {
    std::fputs("libX11.so.6 is loaded: this program must link libX11 statically\n", stderr);
    return 2;
  }
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("cannot open the display\n", stderr);
    return 2;
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
  const int status = XMapWindow(display, window);
  bool viewable = false;
  for (int i = 0; i < 1000 && !viewable; ++i) {
    XSync(display, False);
    XWindowAttributes attributes{};
    viewable =
        XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    if (!viewable) {
      const timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  std::printf("XMapWindow returned %d; the window is %s\n", status,
              viewable ? "viewable" : "not viewable");
  XCloseDisplay(display);
  return status != 0 && viewable ? 0 : 1;
}
