// The one window, as the rest of the program sees it: open it, hand it the callbacks, run and
// leave the main loop, ask for a redraw, show or hide the cursor, wait for input. Only this seam
// and the drawing code under render/ talk to GLUT, so the scheduler, the keys and the start-up stay
// free of GL and GLUT headers and can be checked without a display.
#pragma once

#include <optional>
#include <string>

namespace ostrel::window {

// What the desktop says before the window is made, asked on a short connection of its own to
// the display the window will open on (FreeGLUT keeps its own to itself).
struct Desktop {
  // The X resource Xft.dpi from the root window's RESOURCE_MANAGER, as text; nothing when the
  // resources or that resource are absent (or no display answers).
  std::optional<std::string> xft_dpi;
  int screen_w = 0; // pixels; 0: not known
};
Desktop read_desktop();

// Xft.dpi (class Xft.Dpi) in a resource database's text, as Xlib's resource manager finds it:
// comments, other resources and wildcard bindings included. Needs no display.
std::optional<std::string> xft_dpi_resource(const char *resources);

struct Callbacks {
  void (*display)();
  void (*keyboard)(unsigned char key, int x, int y);
  void (*close)(); // the window manager's close request
};

// Initialises GLUT with the program's argc/argv and opens a double-buffered RGB window of the
// given size at (100, 100). GLUT finds none of its own options there (-display, -geometry, ...):
// the command line has already refused every such word. The window carries its class, process
// id and icon from the moment it is mapped, so a window manager's per-application rules apply.
// The main loop returns, rather than ends the process, when the window is closed.
void open(int &argc, char **argv, int width, int height, const char *title);

// How many rasteriser threads Mesa's software renderer (llvmpipe) should start for a window of
// width x height pixels on a machine with `cores` cores: one per RENDER_PIXELS_PER_THREAD
// pixels, rounded, at least 1 and at most the cores. `open` sets LP_NUM_THREADS to it before
// OpenGL starts, unless it is set already; other drivers ignore it.
inline constexpr long RENDER_PIXELS_PER_THREAD = 156000; // one panel at display scale 1
int software_render_threads(int width, int height, int cores);
void set_callbacks(const Callbacks &callbacks);
// Registers the idle callback and runs the main loop until leave_main_loop or a close.
void run_main_loop(void (*idle)());
void leave_main_loop();
void request_redraw();
// Sets the window's size in pixels (after `open`).
void resize(int width, int height);
// Follows the window's size from here on, as FreeGLUT reports each change (its reshape
// callback). With `set_viewport` the viewport is set to the whole window at each change, as
// FreeGLUT does itself when it has no such callback; without, it is left to the display
// callback (a display scale above 1 sets its viewports at every frame).
void follow_size(bool set_viewport);
// The window's size in pixels as last reported; 0 x 0 before the first report. No request to
// the X server (FreeGLUT's glutGet for the size makes one).
struct Size {
  int w = 0, h = 0;
};
Size size();
// Back to no report, as before the window was made (for the tests, which make many).
void forget_size();
// Shows the frame just drawn (the display callback ends with it).
void swap_buffers();
void show_cursor(bool visible);
// The height in pixels of the X screen the window opened on (all its monitors together, as
// FreeGLUT reports it); 0 when it cannot be told. Called after `open`.
int screen_height();

// What to do when the window cannot be made (no X display, no GLX, no OpenGL context, no
// visual) or FreeGLUT gives up on it later. `message` is one line that says what failed and what
// to do about it. Neither FreeGLUT nor Xlib can go on from there: the handler must end the
// process (if it returns, the process ends with status 1). FreeGLUT's own warnings go to the log.
// Set before `open`.
void on_failure(void (*handler)(const char *message));

// What to do when the connection to the display is lost (the X server ended, the session
// closed, an ssh -X link dropped), given the display's name. Xlib ends the process itself if
// this returns, so it should clean up and end the process. Set before `open`.
void on_display_lost(void (*handler)(const char *display_name));

// Waits up to `seconds` for input on the window's display connection (a key, a close request,
// an expose) and returns as soon as there is some, events already read into the client's queue
// included, or when interrupt_wait is called. Without a display it waits for the latter alone.
// Meant to be called once per turn of the main loop, from the idle callback; the wait may be
// long (while the GPUs are let go it lasts until the next status read).
void wait_for_input(double seconds);
// Ends the wait in progress at once, or else the next one. Safe in a signal handler: the
// SIGINT/SIGTERM handler calls it after setting its flag, so a signal that arrives after the
// idle pass looked at the flag but before its wait began still ends that wait at once, instead
// of when it would have timed out. Works once `open` has been called.
void interrupt_wait();

} // namespace ostrel::window
