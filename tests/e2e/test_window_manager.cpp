// The viewer under a real window manager that applies its per-application rules when it first
// manages a window: openbox, with a rule for the class "Ostrel". The rule takes effect only if
// the window carries its class when it is mapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

// No title bar and no handle for Ostrel's windows: openbox then frames the window with its border
// alone, one pixel on each side, where a titled frame has a top of about 20.
const char *RC_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <applications>
    <application class="Ostrel">
      <decor>no</decor>
    </application>
  </applications>
</openbox_config>
)";

#ifndef OSTREL_UNHOOKED_BINARY
#error "OSTREL_UNHOOKED_BINARY must name the viewer built without its own XMapWindow"
#endif

void start_openbox() {
  static bool started = false; // one window manager for the program's cases
  if (!started)
    e2e::start_window_manager({"openbox", "--config-file", e2e::write_temp_file(RC_XML, "rc.xml")});
  started = true;
}

// Left, right, top, bottom, as openbox sets them when it frames the window; empty when it does
// not frame it.
std::vector<unsigned long> frame_extents(e2e::WindowId win) {
  std::vector<unsigned long> extents;
  EXPECT_TRUE(e2e::wait_until([&] {
    const auto p = e2e::property(win, "_NET_FRAME_EXTENTS");
    extents = p ? p->items : std::vector<unsigned long>{};
    return !extents.empty();
  })) << "openbox did not frame the window";
  return extents;
}

const char *const kLateClass = "WARNING: The window's class was set after the window was mapped";

TEST(WindowManager, PerClassRuleTakesEffectOnTheRunningWindow) {
  start_openbox();
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}));
  const auto win = v->wait_for_window();
  ASSERT_NE(win, 0u) << v->log();
  EXPECT_EQ(frame_extents(win), (std::vector<unsigned long>{1, 1, 1, 1}))
      << "the rule for class Ostrel did not apply: the window had no class when it was managed ("
      << e2e::viewer_binary() << ")";
  ASSERT_TRUE(v->type_char('q'));
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
  for (const auto &line : v->messages())
    EXPECT_FALSE(line.starts_with(kLateClass)) << line;
}

TEST(WindowManager, WithoutItsOwnMapTheClassComesLateAndTheLogSaysSo) {
  // The same viewer without the XMapWindow of its own: FreeGLUT's map goes straight to libX11,
  // openbox manages a window without a class and frames it with a title bar, and the class that
  // follows is logged as late.
  start_openbox();
  auto opts = e2e::run_options({"--no-smooth"});
  opts.program = OSTREL_UNHOOKED_BINARY;
  auto v = e2e::Viewer::start(opts);
  const auto win = v->wait_for_window();
  ASSERT_NE(win, 0u) << v->log();
  const auto extents = frame_extents(win);
  ASSERT_EQ(extents.size(), 4u);
  EXPECT_GT(extents[2], 1u) << "a title bar: the rule did not apply";
  const auto cls = e2e::window_class(win);
  ASSERT_TRUE(cls.has_value()) << "no WM_CLASS";
  EXPECT_EQ(cls->second, "Ostrel");
  ASSERT_TRUE(v->type_char('q'));
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
  const auto messages = v->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string &line) { return line.starts_with(kLateClass); }),
            1)
      << v->log();
}

TEST(WindowManager, WithLibX11LinkedStaticallyTheWindowIsStillMapped) {
#ifndef OSTREL_STATIC_XLIB_MAP
  GTEST_SKIP() << "built without the static X libraries (see tests/CMakeLists.txt)";
#else
  // The viewer's XMapWindow finds no libX11 function after it and must map through another:
  // under the window manager of the cases above, or, run alone, with none.
  auto opts = e2e::run_options({});
  opts.program = OSTREL_STATIC_XLIB_MAP;
  auto v = e2e::Viewer::start(opts);
  EXPECT_EQ(v->wait_exit(30), e2e::ExitStatus::exit_code(0)) << v->out() << v->log();
  EXPECT_EQ(v->out(), "XMapWindow returned 1; the window is viewable\n") << v->log();
#endif
}

} // namespace
