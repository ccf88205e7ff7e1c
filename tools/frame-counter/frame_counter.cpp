// Test tooling: counts the frames a program draws. Preloaded (LD_PRELOAD) into the viewer, it
// stands in front of FreeGLUT's glutSwapBuffers, counts each call, forwards it, and at exit
// writes the count to the file named by OSTREL_FRAME_COUNT_FILE. The viewer knows nothing of it.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> g_frames{0};

struct Reporter {
  ~Reporter() {
    const char *path = std::getenv("OSTREL_FRAME_COUNT_FILE");
    if (!path || !*path)
      return;
    if (FILE *f = std::fopen(path, "w")) {
      std::fprintf(f, "%lu\n", g_frames.load());
      std::fclose(f);
    }
  }
} g_reporter;

} // namespace

extern "C" __attribute__((visibility("default"))) void glutSwapBuffers(void) {
  using Fn = void (*)(void);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
  g_frames.fetch_add(1, std::memory_order_relaxed);
  if (real)
    real();
}
