// The floor for a process that must look at something every so often: it waits in ppoll on a
// pipe that never has data, for the given period, again and again, doing nothing in between,
// until SIGTERM or SIGINT. bench/laptop_power runs it beside the viewer, with the period at which
// the viewer reads the runtime status while NVML is closed, and counts its wake-ups and CPU.
//
// Usage: ppoll_wait <period in seconds>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t g_stop = 0;

extern "C" void on_signal(int) {
  g_stop = 1;
}

} // namespace

int main(int argc, char **argv) {
  const double period = argc > 1 ? std::atof(argv[1]) : 0.0;
  if (!(period > 0.0)) {
    std::fprintf(stderr, "usage: ppoll_wait <period in seconds>\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int fds[2];
  if (pipe(fds) != 0)
    return 1;
  timespec span{};
  span.tv_sec = static_cast<time_t>(period);
  span.tv_nsec = static_cast<long>((period - std::floor(period)) * 1e9);
  pollfd fd{fds[0], POLLIN, 0};
  while (!g_stop)
    ppoll(&fd, 1, &span, nullptr);
  return 0;
}
