// The desktop's scale in a Wayland session: Xwayland under weston, whose output is not scaled,
// so that the X resources tell the viewer the scale, as under GNOME with its native Xwayland
// scaling. At Xft.dpi 192 the window is twice the frame and every pixel is the 96-dpi frame's,
// doubled, the help overlay included.
#include <gtest/gtest.h>

#include "display_scale_runs.hpp"
#include "e2e.hpp"

namespace {

using display_scale::run;
using display_scale::Shown;
using display_scale::with_line;

TEST(DisplayScaleWayland, XftDpi192DoublesTheWindowAndEveryPixelThroughXwayland) {
  e2e::use_xwayland();
  const Shown base = run("");
  ASSERT_EQ(base.size, std::make_pair(600, 260));
  ASSERT_FALSE(base.plain.empty());
  ASSERT_FALSE(base.help.empty());

  const Shown s =
      run("Xft.dpi:\t192\n", {}, e2e::magnified(base.plain, 2), e2e::magnified(base.help, 2));
  EXPECT_EQ(s.size, std::make_pair(1200, 520));
  EXPECT_FALSE(s.plain.empty());
  EXPECT_FALSE(s.help.empty());
  EXPECT_EQ(
      s.messages,
      with_line(base.messages, "INFO: Display scale 2 (Xft.dpi 192): the window is 1200 x 520."));
  e2e::set_x_resources("");
}

} // namespace
