// The viewer under a real window manager that applies its per-application rules when it first
// manages a window: openbox, with a rule for the class "Ostrel". The rule takes effect only if
// the window carries its class when it is mapped.
#include <gtest/gtest.h>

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

TEST(WindowManager, PerClassRuleTakesEffectOnTheRunningWindow) {
  e2e::start_window_manager({"openbox", "--config-file", e2e::write_temp_file(RC_XML, "rc.xml")});
  auto v = e2e::Viewer::start(e2e::run_options({"--no-smooth"}));
  const auto win = v->wait_for_window();
  ASSERT_NE(win, 0u) << v->log();
  // Left, right, top, bottom, as openbox sets them when it frames the window.
  std::vector<unsigned long> extents;
  EXPECT_TRUE(e2e::wait_until([&] {
    const auto p = e2e::property(win, "_NET_FRAME_EXTENTS");
    extents = p ? p->items : std::vector<unsigned long>{};
    return !extents.empty();
  })) << "openbox did not frame the window";
  EXPECT_EQ(extents, (std::vector<unsigned long>{1, 1, 1, 1}))
      << "the rule for class Ostrel did not apply: the window had no class when it was managed";
  ASSERT_TRUE(v->type_char('q'));
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
}

} // namespace
