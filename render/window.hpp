// The one window, as the rest of the program sees it: open it, hand it the callbacks, run and
// leave the main loop, ask for a redraw, show or hide the cursor, wait for input. Only this seam
// and the drawing code under render/ talk to GLUT, so the scheduler, the keys and the start-up stay
// free of GL and GLUT headers and can be checked without a display.
#pragma once

namespace ostrel::window {

struct Callbacks {
  void (*display)();
  void (*keyboard)(unsigned char key, int x, int y);
  void (*close)(); // the window manager's close request
};

// Initialises GLUT with the program's argc/argv and opens a double-buffered RGB window of the
// given size at (100, 100). GLUT finds none of its own options there (-display, -geometry, ...):
// the command line has already refused every such word. The main loop returns, rather
// than ends the process, when the window is closed.
void open(int &argc, char **argv, int width, int height, const char *title);
void set_callbacks(const Callbacks &callbacks);
// Registers the idle callback and runs the main loop until leave_main_loop or a close.
void run_main_loop(void (*idle)());
void leave_main_loop();
void request_redraw();
void show_cursor(bool visible);

// Waits up to `seconds` for input on the window's display connection (a key, a close request,
// an expose) and returns as soon as there is some, events already read into the client's queue
// included, or when a signal arrives. Without a display it simply sleeps.
void wait_for_input(double seconds);

} // namespace ostrel::window
