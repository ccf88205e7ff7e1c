// Entry and lifecycle: start-up order, the one window, the close request, signals and the
// final clean-up. Everything runs on one thread; the signal handler only sets a flag.
#pragma once

namespace ostrel {

// The whole program: start-up, main loop, clean-up. Returns the exit status.
int run_main(int argc, char **argv);

void shutdown();     // the close request; idempotent
void on_close();     // FreeGLUT's close callback
void cleanup_once(); // final clean-up; idempotent
// The display went away under the window: logs it, cleans up and ends the process, with status
// 1 unless a close had been asked for. Never returns.
[[noreturn]] void on_display_lost(const char *display_name);
// The window cannot be made, or FreeGLUT gave up on it: logs `message`, cleans up and ends the
// process with status 1. Never returns.
[[noreturn]] void on_window_failure(const char *message);
void install_signal_handlers();

inline constexpr const char *WINDOW_TITLE = "Ostrel (NVML) - Multi-GPU";

} // namespace ostrel
