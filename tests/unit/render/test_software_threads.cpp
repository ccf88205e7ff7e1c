// Mesa's software renderer's thread count: from the window's pixels and the cores, set before
// OpenGL starts only when the user has not set it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "render/window.hpp"
#include "render_fixture.hpp"

namespace {

using namespace ostrel;

struct ThreadsCase {
  const char *what;
  int w, h, cores;
  int want;
};

TEST(SoftwareRenderThreads, OnePerPanelOfPixelsAtLeastOneAtMostTheCores) {
  const ThreadsCase cases[] = {
      {"one panel", 600, 260, 15, 1},        {"one panel magnified twice", 1200, 520, 15, 4},
      {"four panels", 600, 960, 15, 4},      {"eight panels", 600, 1920, 15, 7},
      {"sixteen panels", 600, 3840, 15, 15}, {"more threads than cores", 1200, 7680, 4, 4},
      {"no window yet", 0, 0, 8, 1},         {"no core count", 1200, 7680, 0, 1},
  };
  for (const ThreadsCase &c : cases)
    EXPECT_EQ(window::software_render_threads(c.w, c.h, c.cores), c.want) << c.what;
}

using OpenTest = render_test::RenderTest;

TEST_F(OpenTest, SetsMesasThreadCountOnlyWhenTheUserHasNot) {
  char name[] = "ostrel";
  char *argv[] = {name, nullptr};
  for (const char *user : {static_cast<const char *>(nullptr), "7"}) {
    SCOPED_TRACE(user ? user : "not set");
    if (user)
      setenv("LP_NUM_THREADS", user, 1);
    else
      unsetenv("LP_NUM_THREADS");
    int argc = 1;
    window::open(argc, argv, 600, 3840, "t");
    const char *got = std::getenv("LP_NUM_THREADS");
    ASSERT_NE(got, nullptr);
    // Unset: what the rule gives for this window on this machine's cores.
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(std::string(got),
              user ? std::string(user)
                   : std::to_string(window::software_render_threads(600, 3840, cores)));
  }
  unsetenv("LP_NUM_THREADS");
}

} // namespace
