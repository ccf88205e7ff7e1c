// Real key presses (XTest) on the running viewer: overlays, extra rows, cursor, smoothing
// presets and the quit keys, checked in pixels, cursor images and log lines.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "e2e.hpp"

namespace {

const char *ONE_GPU = R"({"gpus": [{"name": "Keys", "utilization_gpu": 60,
  "utilization_memory": 20, "temperature_c": 50, "power_usage_mw": 80000, "fan_speed_pct": 40,
  "memory_used_bytes": 8589934592, "memory_total_bytes": 17179869184}]})";

std::unique_ptr<e2e::Viewer> start(std::vector<std::string> args = {"--no-smooth"}) {
  auto v = e2e::Viewer::start(e2e::run_options(std::move(args), ONE_GPU));
  EXPECT_NE(v->wait_for_window(), 0u) << v->log();
  return v;
}

void expect_clean_exit(e2e::Viewer &v) {
  const auto status = v.wait_exit(10);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, e2e::ExitStatus::exit_code(0));
  EXPECT_EQ(e2e::count_of(v.log(), "INFO: NVML shutdown\n"), 1) << v.log();
  EXPECT_EQ(e2e::count_of(v.log(), "INFO: Exiting.\n"), 1) << v.log();
}

TEST(Keys, HelpOverlayAppearsAtOnceAndGoesAgain) {
  auto v = start();
  ASSERT_TRUE(v->wait_for_image([](const e2e::Image &i) { return e2e::help_pixels(i) == 0; }));
  ASSERT_TRUE(v->type_char('h'));
  EXPECT_TRUE(v->wait_for_image([](const e2e::Image &i) { return e2e::help_pixels(i) > 40; }, 5))
      << "help overlay not drawn";
  ASSERT_TRUE(v->type_char('H'));
  EXPECT_TRUE(v->wait_for_image([](const e2e::Image &i) { return e2e::help_pixels(i) == 0; }, 5));
  v->type_char('q');
  expect_clean_exit(*v);
}

TEST(Keys, ExtraRowsHideAndReturnWithoutResizing) {
  auto v = start();
  // The VRAM bar (baseline 50 at scale 1.0) is half full: fill at x 300, background at x 500.
  const auto vram_shown = [](const e2e::Image &i) {
    return bool(e2e::near(i.at_gl(300, 46), 0.5, 0.6, 0.9));
  };
  const auto vram_gone = [](const e2e::Image &i) {
    return bool(e2e::near(i.at_gl(300, 46), 0, 0, 0)) &&
           bool(e2e::near(i.at_gl(300, 106), 0, 0, 0));
  };
  ASSERT_TRUE(v->wait_for_image(vram_shown));
  v->type_char('b');
  auto hidden = v->wait_for_image(vram_gone, 5);
  ASSERT_TRUE(hidden.has_value()) << "the lower rows stayed";
  EXPECT_TRUE(e2e::near(hidden->at_gl(250, 196), 0.2, 0.7, 0.2)) << "the base rows must stay";
  EXPECT_EQ(v->window_size(), std::make_pair(600, 260));
  v->type_char('B');
  EXPECT_TRUE(v->wait_for_image(vram_shown, 5)) << "the lower rows did not return";
  v->send_close_request();
  expect_clean_exit(*v);
}

TEST(Keys, CursorIsHiddenUntilShown) {
  auto v = start();
  EXPECT_TRUE(v->cursor_hidden());
  v->type_char('c');
  EXPECT_TRUE(e2e::wait_until([&] { return !v->cursor_hidden(); }, 5)) << "cursor not shown";
  v->type_char('C');
  EXPECT_TRUE(e2e::wait_until([&] { return v->cursor_hidden(); }, 5)) << "cursor not hidden";
  v->type_char('q');
  expect_clean_exit(*v);
}

TEST(Keys, SmoothingPresetsCycleWithALogLineEach) {
  auto v = start({}); // default weight 0.33
  for (int i = 0; i < 4; ++i)
    v->type_char('s');
  ASSERT_TRUE(v->wait_for_log("Smoothing alpha set to: 0.33"));
  v->type_char('q');
  expect_clean_exit(*v);
  std::vector<std::string> set;
  for (const std::string &l : v->log_lines()) {
    const size_t at = l.find("INFO: Smoothing alpha set to: ");
    if (at != std::string::npos)
      set.push_back(l.substr(at + 30));
  }
  EXPECT_EQ(set, (std::vector<std::string>{"0.66", "off", "0.15", "0.33"}));
}

TEST(Keys, EachQuitKeyClosesCleanlyOnce) {
  struct Case {
    const char *name;
    std::vector<unsigned long> keys;
  };
  const Case cases[] = {
      {"q", {XK_q}}, {"Q", {XK_Q}}, {"Escape", {XK_Escape}}, {"q twice", {XK_q, XK_q}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto v = start();
    for (unsigned long k : c.keys)
      v->press_key(k);
    expect_clean_exit(*v);
  }
}

} // namespace
