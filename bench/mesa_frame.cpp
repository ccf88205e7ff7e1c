// A whole frame on Mesa's software renderer (llvmpipe): display() into a real window under a
// private Xvfb, then glFinish, so that the time includes llvmpipe's rasterising and the swap's
// copy to the X server. For 1, 4 and 16 panels at display scale 1 and 2: the difference of the
// two is what the magnification costs a frame (the copy into the texture, the one textured quad,
// and a swap of four times the pixels). Heap allocations per frame are counted as in
// bench_frame (alloc_counter.cpp); Mesa's own allocations (malloc, in C) are not among them.
// Frame-rate text on, help overlay off, scale 1.0, every row live.
#include <GL/freeglut.h>
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "alloc_counter.hpp"
#include "app/state.hpp"
#include "e2e.hpp"
#include "frame_state.hpp"
#include "render/frame.hpp"
#include "render/magnify.hpp"
#include "render/primitives.hpp"
#include "render/rows.hpp"

namespace {

using namespace ostrel;

void BM_MesaFrame(benchmark::State &state) {
  const int panels = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  bench::set_up_panels(panels, n);
  glutInitWindowSize(n * g_state.WINDOW_W, n * g_state.WINDOW_H);
  const int win = glutCreateWindow("mesa_frame");
  glutDisplayFunc(display);
  // Let FreeGLUT take in the window's map and size.
  for (int i = 0; i < 20; ++i)
    glutMainLoopEvent();
  init_gl();
  if (n > 1) {
    if (const std::string why = magnify::prepare(g_state.WINDOW_W, g_state.WINDOW_H, n);
        !why.empty()) {
      state.SkipWithError(why.c_str());
      glutDestroyWindow(win);
      return;
    }
  }
  display(); // untimed: buffers grown, shaders compiled
  glFinish();

  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    display();
    glFinish();
  }
  const std::uint64_t during = bench::allocation_count() - before;
  state.counters["panels"] = panels;
  state.counters["display_scale"] = n;
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(during), benchmark::Counter::kAvgIterations);
  glutDestroyWindow(win);
  glutMainLoopEvent();
  reset_state();
}
// Real time: most of a frame is spent in llvmpipe's threads and the X server.
BENCHMARK(BM_MesaFrame)
    ->ArgNames({"panels", "scale"})
    ->ArgsProduct({{1, 4, 16}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  // A private Xvfb, and Mesa's software renderer on it.
  setenv("DISPLAY", e2e::xvfb_display().c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  int glut_argc = 1;
  char name[] = "mesa_frame";
  char *glut_argv[] = {name, nullptr};
  glutInit(&glut_argc, glut_argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  glutExit(); // FreeGLUT lets go of the display before the harness ends Xvfb
  return 0;
}
