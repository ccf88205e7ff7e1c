// The desktop's scale from the text of its X resources: the resource found as Xlib's resource
// manager finds it, its number, the rounding to a whole scale and the fit to the screen.
#include "app/display_scale.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "render/window.hpp"

namespace {

using ostrel::choose_display_scale;
using ostrel::scale_for_dpi;
using ostrel::window::xft_dpi_resource;

TEST(DisplayScale, NearestWholeNumberOfDpiOver96HalvesUpAtLeast1) {
  const struct {
    double dpi;
    int scale;
  } cases[] = {{96, 1},
               {120, 1},
               {143.9, 1},
               {144, 2},
               {191.7, 2},
               {192, 2},
               {240, 3},
               {288, 3},
               {72, 1},
               {1, 1},
               {0.001, 1},
               {336, 4},
               {1e12, ostrel::MAX_DISPLAY_SCALE}};
  for (const auto &c : cases)
    EXPECT_EQ(scale_for_dpi(c.dpi), c.scale) << c.dpi;
}

// From the resources' text as RESOURCE_MANAGER holds it to the scale, on a wide screen.
TEST(DisplayScale, FromTheResourcesText) {
  const struct {
    const char *what;
    const char *resources;
    std::optional<std::string> found;
    int scale;
    bool warning;
  } cases[] = {
      {"a tab after the colon, as xrdb writes", "Xft.dpi:\t192\n", "192", 2, false},
      {"a fraction", "Xft.dpi: 191.7\n", "191.7", 2, false},
      {"among comments and other resources",
       "! the desktop's\nXft.antialias:\t1\n*background:\tgrey\nXft.dpi:\t144\nXft.hinting:\t1\n"
       "xterm*faceName: Mono\n",
       "144", 2, false},
      {"commented out", "! Xft.dpi: 192\nXft.hinting: 1\n", std::nullopt, 1, false},
      {"the class name", "Xft.Dpi: 240\n", "240", 3, false},
      {"a wildcard binding", "*dpi: 288\n", "288", 3, false},
      {"the last of two", "Xft.dpi: 96\nXft.dpi: 192\n", "192", 2, false},
      {"blanks after the value", "Xft.dpi: 192  \n", "192  ", 2, false},
      {"no newline at the end", "Xft.dpi: 120", "120", 1, false},
      {"an empty string", "", std::nullopt, 1, false},
      {"other resources only", "Xcursor.size: 48\nXft.rgba: rgb\n", std::nullopt, 1, false},
      {"an empty value", "Xft.dpi:\n", "", 1, true},
      {"a word", "Xft.dpi: high\n", "high", 1, true},
      {"a unit after the number", "Xft.dpi: 192dpi\n", "192dpi", 1, true},
      {"zero", "Xft.dpi: 0\n", "0", 1, true},
      {"negative", "Xft.dpi: -192\n", "-192", 1, true},
      {"hexadecimal", "Xft.dpi: 0xc0\n", "0xc0", 1, true},
      {"not finite", "Xft.dpi: inf\n", "inf", 1, true},
      {"not a number", "Xft.dpi: nan\n", "nan", 1, true},
      {"two numbers", "Xft.dpi: 192 96\n", "192 96", 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> found = xft_dpi_resource(c.resources);
    EXPECT_EQ(found, c.found);
    const ostrel::DisplayScale ds = choose_display_scale(found, 600, 260, 3840);
    EXPECT_EQ(ds.scale, c.scale);
    EXPECT_EQ(ds.info.has_value(), c.scale > 1);
    ASSERT_EQ(ds.warning.has_value(), c.warning);
    if (c.warning) {
      EXPECT_NE(ds.warning->find("Xft.dpi is '" + *found + "'"), std::string::npos) << *ds.warning;
    }
  }
}

// The window is the frame times N; a larger N is lowered until the window is no wider than the
// screen and no side longer than X's largest window, the line saying why.
TEST(DisplayScale, LoweredToFitTheScreenAndXsLargestWindow) {
  const struct {
    const char *dpi;
    int frame_w, frame_h, screen_w;
    int scale;
    const char *info;
  } cases[] = {
      {"192", 600, 260, 1200, 2, "Display scale 2 (Xft.dpi 192): the window is 1200 x 520."},
      {"192", 600, 260, 0, 2, "Display scale 2 (Xft.dpi 192): the window is 1200 x 520."},
      {"288", 600, 260, 1799, 2,
       "Display scale 2 (Xft.dpi 288 asks for 3, but the window would be wider than the screen's "
       "1799 pixels): the window is 1200 x 520."},
      {"192", 600, 260, 1199, 1,
       "Display scale 1 (Xft.dpi 192 asks for 2, but the window would be wider than the screen's "
       "1199 pixels): the window is 600 x 260."},
      {"384", 600, 9620, 3840, 3,
       "Display scale 3 (Xft.dpi 384 asks for 4, but the window would be larger than 32767 "
       "pixels): the window is 1800 x 28860."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.info);
    const ostrel::DisplayScale ds = choose_display_scale(c.dpi, c.frame_w, c.frame_h, c.screen_w);
    EXPECT_EQ(ds.scale, c.scale);
    EXPECT_EQ(ds.info, std::optional<std::string>(c.info));
    EXPECT_FALSE(ds.warning.has_value());
  }
}

} // namespace
