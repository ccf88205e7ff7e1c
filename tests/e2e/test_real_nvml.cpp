// The real viewer under Xvfb on NVIDIA's own libnvidia-ml.so.1 (each Debian release's
// libnvidia-ml1; the loader's tests take every other NVIDIA library Debian ships), found by its
// soname on the library search path, on this machine without a driver: as a user runs it who has
// the library but no GPU or kernel module. Its log says so in the library's words, the window shows
// the no-GPU message, and `q` ends it cleanly, with no NVML session to close.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "support/nvidia_files.hpp"

namespace {

// The no-GPU message, "NVML unavailable or no GPUs detected." in its colour, 37 glyphs of 9 by
// 15 pixels from x 10 on its baseline at y 130 (half the 260-pixel window).
constexpr int kTextLeft = 10;
constexpr int kTextRight = kTextLeft + 37 * 9;
constexpr int kBaseline = 130;

struct TextPixels {
  int inside = 0;  // in the message's band
  int outside = 0; // anywhere else
  int left = 10000;
  int right = -1;
};

TextPixels no_gpu_text(const e2e::Image &img) {
  TextPixels t;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      if (!e2e::near(img.at_gl(x, y), 0.9, 0.6, 0.6))
        continue;
      if (x >= kTextLeft && x < kTextRight && y >= kBaseline - 4 && y < kBaseline + 15) {
        ++t.inside;
        t.left = std::min(t.left, x);
        t.right = std::max(t.right, x);
      } else {
        ++t.outside;
      }
    }
  }
  return t;
}

TEST(RealNvml, ViewerOnNvidiasLibraryWithoutDriverShowsNoGpuAndQuitsCleanly) {
  std::vector<nvidia_files::Files> releases;
  for (const nvidia_files::Files &library : nvidia_files::kLibraries)
    if (std::string(library.package) == "libnvidia-ml1")
      releases.push_back(library);
  ASSERT_FALSE(releases.empty()) << "no libnvidia-ml1 in tests/nvidia/debian-nvml.list";
  for (const nvidia_files::Files &release : releases) {
    const std::string missing = nvidia_files::missing(release);
    ASSERT_TRUE(missing.empty()) << missing;
  }
  // The same window from the simulator with its driver missing, for the pixels to match.
  auto sim = e2e::Viewer::start(e2e::run_options({}, R"({"init_error": 9})"));
  ASSERT_NE(sim->wait_for_window(), 0u) << sim->log();
  const auto sim_image =
      sim->wait_for_image([](const e2e::Image &img) { return no_gpu_text(img).inside > 0; });
  ASSERT_TRUE(sim_image.has_value()) << "no message in the simulator's window";
  ASSERT_TRUE(sim->press_key(XK_q));
  ASSERT_TRUE(sim->wait_exit(10).has_value());

  for (const nvidia_files::Files &release : releases) {
    SCOPED_TRACE(nvidia_files::describe(release));
    std::cout << "NVIDIA's " << nvidia_files::describe(release) << "\n";

    e2e::RunOptions run = e2e::run_options({});
    run.with_simulator = false;
    run.extra_env = {{"LD_LIBRARY_PATH", nvidia_files::library_dir(release)}};
    auto v = e2e::Viewer::start(run);
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    EXPECT_EQ(v->window_size(), std::make_pair(600, 260));
    const auto image =
        v->wait_for_image([](const e2e::Image &img) { return no_gpu_text(img).inside > 0; });
    ASSERT_TRUE(image.has_value()) << "the no-GPU message never appeared\n" << v->log();
    const TextPixels text = no_gpu_text(*image);
    // The whole line: its first glyph near the left edge, its last past the 36th cell.
    EXPECT_LT(text.left, kTextLeft + 9) << "leftmost pixel of the message";
    EXPECT_GE(text.right, kTextLeft + 36 * 9) << "rightmost pixel of the message";
    EXPECT_EQ(text.outside, 0) << "pixels of the message's colour outside its line";
    EXPECT_TRUE(image->rgb == sim_image->rgb)
        << "the window differs from the simulator's no-GPU window";

    ASSERT_TRUE(v->press_key(XK_q));
    const auto status = v->wait_exit(10);
    ASSERT_TRUE(status.has_value()) << "viewer did not end\n" << v->log();
    EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << v->log();
    const std::vector<std::string> expected = {
        "ERROR: NVML initialization failed: Driver Not Loaded",
        "ERROR: No NVIDIA GPUs detected or NVML unavailable.",
        "INFO: Exiting.",
    };
    EXPECT_EQ(v->messages(), expected) << v->log();
    EXPECT_EQ(e2e::count_of(v->log(), "NVML shutdown"), 0) << v->log();
    EXPECT_EQ(e2e::count_of(v->log(), "Exiting."), 1) << v->log();
  }
}

} // namespace
