// The desktop's scale under Xvfb, set with xrdb as a desktop sets it: at Xft.dpi 144 and 192 the
// window is twice the frame and every pixel is the 96-dpi frame's, doubled, the help overlay
// included, on an OpenGL of today and on one of 1.4 without textures of any size (as indirect
// GLX often is); at 120, without the resource and with a value that is not a number, the window
// and its pixels are those of a desktop without any scale.
#include <gtest/gtest.h>

#include "display_scale_runs.hpp"
#include "e2e.hpp"

namespace {

using display_scale::run;
using display_scale::Shown;
using display_scale::with_line;

TEST(DisplayScale, WindowAndPixelsFollowTheDesktopsXftDpi) {
  const Shown base = run("");
  ASSERT_EQ(base.size, std::make_pair(600, 260));
  ASSERT_FALSE(base.plain.empty());
  ASSERT_FALSE(base.help.empty());
  const e2e::Image plain2 = e2e::magnified(base.plain, 2);
  const e2e::Image help2 = e2e::magnified(base.help, 2);

  // Mesa's own variables, for a context like indirect GLX's: OpenGL 1.4, power-of-two textures.
  const std::vector<std::pair<std::string, std::string>> gl14 = {
      {"MESA_GL_VERSION_OVERRIDE", "1.4"},
      {"MESA_EXTENSION_OVERRIDE", "-GL_ARB_texture_non_power_of_two"}};
  const struct {
    const char *what;
    const char *resources;
    std::vector<std::pair<std::string, std::string>> env;
    int scale;
    std::string line; // the one line the run logs beyond the 96-dpi run's; empty: none
  } cases[] = {
      {"Xft.dpi 192",
       "Xft.dpi:\t192\n",
       {},
       2,
       "INFO: Display scale 2 (Xft.dpi 192): the window is 1200 x 520."},
      {"Xft.dpi 144 among other resources",
       "Xft.antialias:\t1\nXft.dpi:\t144\nXft.rgba:\trgb\n",
       {},
       2,
       "INFO: Display scale 2 (Xft.dpi 144): the window is 1200 x 520."},
      {"Xft.dpi 192 on OpenGL 1.4", "Xft.dpi: 192\n", gl14, 2,
       "INFO: Display scale 2 (Xft.dpi 192): the window is 1200 x 520."},
      {"Xft.dpi 120", "Xft.dpi: 120\n", {}, 1, ""},
      {"no Xft.dpi", "Xcursor.size: 48\n", {}, 1, ""},
      {"Xft.dpi not a number",
       "Xft.dpi: 19x\n",
       {},
       1,
       "WARNING: The X resource Xft.dpi is '19x', not a positive number of dots per inch: the "
       "window is drawn at display scale 1."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const bool doubled = c.scale == 2;
    const Shown s =
        run(c.resources, c.env, doubled ? plain2 : base.plain, doubled ? help2 : base.help);
    EXPECT_EQ(s.size, std::make_pair(600 * c.scale, 260 * c.scale));
    EXPECT_FALSE(s.plain.empty());
    EXPECT_FALSE(s.help.empty());
    EXPECT_EQ(s.messages, c.line.empty() ? base.messages : with_line(base.messages, c.line));
  }
  e2e::set_x_resources("");
}

} // namespace
