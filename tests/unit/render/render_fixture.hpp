// Shared set-up for the rendering tests: a clean run-time state, an empty GL recording, the log
// captured and the real clocks, before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "base/log.hpp"
#include "gl_recorder.hpp"
#include "render/color.hpp"
#include "support/test_env.hpp"

namespace render_test {

class RenderTest : public ::testing::Test {
protected:
  void SetUp() override { testenv::enter(); }
  void TearDown() override { testenv::leave(); }
};

// Colours pass through glColor3f as floats, so they compare to within float precision.
inline constexpr double COLOR_EPS = 1e-6;

inline ::testing::AssertionResult same_color(const glrec::Rgb &got, const ostrel::Color &want) {
  if (std::abs(got.r - want.r) <= COLOR_EPS && std::abs(got.g - want.g) <= COLOR_EPS &&
      std::abs(got.b - want.b) <= COLOR_EPS) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "colour (" << got.r << ", " << got.g << ", " << got.b << "), expected (" << want.r
         << ", " << want.g << ", " << want.b << ")";
}

inline std::u32string u32(std::string_view ascii) {
  return std::u32string(ascii.begin(), ascii.end());
}

// Readable form of a code-point text for failure messages.
inline std::string show(const std::u32string &s) {
  return glrec::utf8(s);
}

} // namespace render_test
