// The warning for a window taller than its screen: which GPUs lie out of sight (panels stack
// from the bottom), and the windows side by side or the scale that would show them all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/screen_fit.hpp"

namespace {

using ostrel::screen_fit_warning;
using ostrel::ScreenFit;
using ostrel::selection_text;

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i)
    v.push_back(i);
  return v;
}

struct FitCase {
  const char *what;
  int window_h, screen_h, per_gpu_height;
  double scale;
  std::vector<int> gpus;
  int display_scale;
  std::optional<std::string> warning;
};

TEST(ScreenFit, WarnsOnlyWhenTheWindowIsTallerThanTheScreen) {
  const std::string out_of_sight = " below its edge, at least in part (the first selected GPU is "
                                   "the lowest panel). To see them all, ";
  const std::vector<FitCase> cases = {
      // 0.57 would fit, but cuts the bars: only the windows are offered.
      {"8 GPUs on a 1080-line screen", 1920, 1080, 240, 1.0, range(0, 7), 1,
       "The window is 1920 pixels high, the screen 1080: GPUs 0, 1, 2, 3 lie" + out_of_sight +
           "run two windows side by side, ostrel --gpus 0-3 and ostrel --gpus 4-7."},
      {"7 GPUs on a 1080-line screen", 1680, 1080, 240, 1.0, range(0, 6), 1,
       "The window is 1680 pixels high, the screen 1080: GPUs 0, 1, 2 lie" + out_of_sight +
           "run two windows side by side, ostrel --gpus 0-3 and ostrel --gpus 4-6."},
      {"4 GPUs on a 1200-line screen", 960, 1200, 240, 1.0, range(0, 3), 1, std::nullopt},
      {"exactly as tall as the screen", 1080, 1080, 270, 1.0, range(0, 3), 1, std::nullopt},
      {"screen height not known", 1920, 0, 240, 1.0, range(0, 7), 1, std::nullopt},
      {"no panels", 260, 200, 240, 1.0, {}, 1, std::nullopt},
      // Four fit in a window; five are shared three and two. 0.90 would fit but cuts the bars.
      {"5 GPUs, one out of sight", 1200, 1080, 240, 1.0, range(0, 4), 1,
       "The window is 1200 pixels high, the screen 1080: GPU 0 lies" + out_of_sight +
           "run two windows side by side, ostrel --gpus 0-2 and ostrel --gpus 3,4."},
      // At 0.94 a panel is 188 + 37 = 225 high, four make 900, and the window is 564 wide: the
      // bars, which end at 560, are whole. One line less and only 0.93 fits, 558 wide.
      {"a scale that keeps the bars whole", 960, 900, 240, 1.0, range(0, 3), 1,
       "The window is 960 pixels high, the screen 900: GPU 0 lies" + out_of_sight +
           "run two windows side by side, ostrel --gpus 0,1 and ostrel --gpus 2,3; or start "
           "with --scale 0.94."},
      {"only a scale that cuts the bars fits", 960, 899, 240, 1.0, range(0, 3), 1,
       "The window is 960 pixels high, the screen 899: GPU 0 lies" + out_of_sight +
           "run two windows side by side, ostrel --gpus 0,1 and ostrel --gpus 2,3."},
      // Already at the smallest scale: only more windows help; they keep the scale.
      {"16 GPUs at scale 0.5", 1920, 1080, 120, 0.5, range(0, 15), 1,
       "The window is 1920 pixels high, the screen 1080: GPUs 0, 1, 2, 3, 4, 5, 6 lie" +
           out_of_sight +
           "run two windows side by side, ostrel --gpus 0-7 --scale 0.5 and ostrel --gpus 8-15 "
           "--scale 0.5."},
      // One panel taller than the screen: no split helps, a smaller scale does, and at 4.15 the
      // bars are whole.
      {"one GPU at scale 5",
       1300,
       1080,
       1200,
       5.0,
       {3},
       1,
       "The window is 1300 pixels high, the screen 1080: GPU 3 lies" + out_of_sight +
           "start with --scale 4.15."},
      // Even at the smallest scale six panels are 6 × 120 = 720 high: no scale is offered.
      {"a selection with gaps, three windows",
       1440,
       600,
       240,
       1.0,
       {0, 2, 4, 6, 8, 10},
       1,
       "The window is 1440 pixels high, the screen 600: GPUs 0, 2, 4, 6 lie" + out_of_sight +
           "run three windows side by side, ostrel --gpus 0,2, ostrel --gpus 4,6 and ostrel "
           "--gpus 8,10."},
      // Each logical pixel 2 x 2 on the screen: four panels are 1920 screen lines, two fit.
      {"4 GPUs on a 1200-line screen at display scale 2", 960, 1200, 240, 1.0, range(0, 3), 2,
       "The window is 1920 pixels high at display scale 2, the screen 1200: GPUs 0, 1 lie" +
           out_of_sight + "run two windows side by side, ostrel --gpus 0,1 and ostrel --gpus 2,3."},
      // 2 × 4 × 225 = 1800 at 0.94.
      {"a scale at display scale 2", 960, 1800, 240, 1.0, range(0, 3), 2,
       "The window is 1920 pixels high at display scale 2, the screen 1800: GPU 0 lies" +
           out_of_sight +
           "run two windows side by side, ostrel --gpus 0,1 and ostrel --gpus 2,3; or start "
           "with --scale 0.94."},
      {"fits at display scale 2", 520, 1080, 260, 1.0, {0}, 2, std::nullopt},
  };
  for (const FitCase &c : cases) {
    SCOPED_TRACE(c.what);
    ScreenFit fit;
    fit.window_h = c.window_h;
    fit.screen_h = c.screen_h;
    fit.per_gpu_height = c.per_gpu_height;
    fit.scale = c.scale;
    fit.gpus = c.gpus;
    fit.display_scale = c.display_scale;
    EXPECT_EQ(screen_fit_warning(fit), c.warning);
  }
}

TEST(ScreenFit, SelectionTextWritesAscendingRunsAsRanges) {
  const struct {
    std::vector<int> gpus;
    const char *text;
  } cases[] = {
      {{0, 1, 2, 3}, "0-3"},        {{0, 1}, "0,1"}, {{4, 0}, "4,0"}, {{7}, "7"},
      {{0, 2, 3, 4, 7}, "0,2-4,7"}, {{}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(selection_text(c.gpus), c.text);
  }
}

} // namespace
