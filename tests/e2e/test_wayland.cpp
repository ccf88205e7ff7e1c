// A Wayland session: the viewer runs through Xwayland under a real compositor (weston's headless
// backend), managed by weston's window manager. Title, size, pixels, a key and the quit key, as a
// user of a GNOME or KDE Wayland session would meet them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <regex>

#include "e2e.hpp"

namespace {

const char *ONE_GPU = R"({"gpus": [{"name": "Wayland", "utilization_gpu": 50,
  "utilization_memory": 20, "temperature_c": 50, "power_usage_mw": 80000, "fan_speed_pct": 40,
  "memory_used_bytes": 8589934592, "memory_total_bytes": 17179869184}]})";

bool util_fill(const e2e::Image &i, int x) {
  return bool(e2e::near(i.at_gl(x, 196), 0.2, 0.7, 0.2));
}
bool bar_background(const e2e::Image &i, int x) {
  return bool(e2e::near(i.at_gl(x, 196), 0.15, 0.15, 0.15));
}

TEST(Wayland, ViewerDrawsTakesKeysAndQuitsThroughXwayland) {
  e2e::use_xwayland();
  // Weston's X window manager announces itself on the root window of its Xwayland.
  Display *d = e2e::x_connection();
  const auto check = e2e::property(DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
  ASSERT_TRUE(check && check->items.size() == 1) << "no window manager on the display";
  const auto wm_name = e2e::property(check->items[0], "_NET_WM_NAME");
  ASSERT_TRUE(wm_name.has_value());
  ASSERT_EQ(wm_name->bytes, "Weston WM");

  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}, ONE_GPU));
  ASSERT_NE(v->wait_for_window(20), 0u) << "the viewer did not start under Xwayland:\n" << v->log();
  const auto title = e2e::property(v->window(), "_NET_WM_NAME");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->bytes, e2e::kWindowTitle);
  EXPECT_EQ(v->window_size(), std::make_pair(600, 260));

  // 50 % of the 340-pixel bar from x 220: the fill ends at x 390.
  auto img = v->wait_for_image([](const e2e::Image &i) { return util_fill(i, 250); });
  ASSERT_TRUE(img.has_value()) << "utilization fill never appeared";
  EXPECT_TRUE(util_fill(*img, 385));
  EXPECT_TRUE(bar_background(*img, 395));
  EXPECT_TRUE(bar_background(*img, 540));
  EXPECT_EQ(e2e::help_pixels(*img), 0);

  ASSERT_TRUE(v->type_char('h'));
  EXPECT_TRUE(v->wait_for_image([](const e2e::Image &i) { return e2e::help_pixels(i) > 40; }, 5))
      << "h did not bring up the help overlay";

  ASSERT_TRUE(v->type_char('q'));
  const auto status = v->wait_exit(10);
  ASSERT_TRUE(status.has_value()) << "q did not end the viewer";
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0)) << v->log();
  const std::string log = v->log();
  EXPECT_EQ(e2e::count_of(log, "INFO: Monitoring GPUs: 0(Wayland)\n"), 1) << log;
  EXPECT_EQ(e2e::count_of(log, "INFO: NVML shutdown\n"), 1) << log;
  EXPECT_EQ(e2e::count_of(log, "INFO: Exiting.\n"), 1) << log;
  EXPECT_LT(log.find("NVML shutdown"), log.find("Exiting.")) << log;
  // Nothing else on standard error: no complaint from Xlib, GLX or Mesa about the server.
  const std::regex info_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO: .*)");
  for (const std::string &line : v->log_lines())
    EXPECT_TRUE(std::regex_match(line, info_line)) << line;
}

} // namespace
