#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "base/log.hpp"
#include "gl_recorder.hpp"
#include "input/keyboard.hpp"
#include "render/rows.hpp"
#include "support/test_env.hpp"

namespace {

using ostrel::g_state;

using testenv::g_log;

std::string alpha_log(std::string_view value) {
  return "INFO: Smoothing alpha set to: " + std::string(value);
}

std::string show(std::optional<double> a) {
  return a ? std::to_string(*a) : "off";
}

void press(std::string_view keys) {
  for (const char k : keys)
    ostrel::keyboard(static_cast<unsigned char>(k), 10, 20);
}

class KeyboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    testenv::enter();
    g_state.LINES_ONEBLOCK = ostrel::compute_lines_oneblock();
  }
  void TearDown() override { testenv::leave(); }
};

struct SmoothingCase {
  const char *what;
  std::optional<double> start; // the weight from the command line
  std::string_view keys;
  std::vector<std::string> logged; // the %s of each log line
  std::optional<double> end;
};

const SmoothingCase SMOOTHING_CASES[] = {
    {"preset cycle from the default", 0.33, "ssss", {"0.66", "off", "0.15", "0.33"}, 0.33},
    {"upper-case S cycles too", 0.33, "S", {"0.66"}, 0.66},
    {"cycle from --no-smooth", std::nullopt, "s", {"0.15"}, 0.15},
    {"cycle from a weight that is no preset", 0.5, "s", {"0.33"}, 0.33},
    {"lowering from 0.33 stops at 0.00",
     0.33,
     "[[[[[[[[",
     {"0.28", "0.23", "0.18", "0.13", "0.08", "0.03", "0.00", "0.00"},
     0.0},
    {"raising from 0.33 stops at 0.99",
     0.33,
     "]]]]]]]]]]]]]]]",
     {"0.38", "0.43", "0.48", "0.53", "0.58", "0.63", "0.68", "0.73", "0.78", "0.83", "0.88",
      "0.93", "0.98", "0.99", "0.99"},
     0.99},
    {"lowering from off", std::nullopt, "[", {"0.10"}, 0.1},
    {"raising from off", std::nullopt, "]", {"0.10"}, 0.1},
    {"down and up returns exactly to the preset", 0.33, "[]s", {"0.28", "0.33", "0.66"}, 0.66},
    {"two steps up from off are logged as 0.15 but are no preset",
     std::nullopt,
     "]]s",
     {"0.10", "0.15", "0.33"},
     0.33},
    {"just below 0.66 is logged as 0.66 but is no preset", 0.71, "[s", {"0.66", "0.33"}, 0.33},
    {"command-line weight 5.0 raised", 5.0, "]", {"0.99"}, 0.99},
    {"command-line weight 5.0 lowered", 5.0, "[", {"4.95"}, 5.0 - 0.05},
    {"command-line weight 5.0 cycled", 5.0, "s", {"0.33"}, 0.33},
};

TEST_F(KeyboardTest, SmoothingKeysSetTheWeightAndLogIt) {
  for (const SmoothingCase &c : SMOOTHING_CASES) {
    SCOPED_TRACE(std::string(c.what) + ": keys \"" + std::string(c.keys) + "\"");
    g_state.SMOOTH_ALPHA = c.start;
    g_log.clear();
    press(c.keys);
    std::vector<std::string> expected;
    for (const std::string &v : c.logged)
      expected.push_back(alpha_log(v));
    EXPECT_EQ(testenv::log_messages(), expected);
    EXPECT_EQ(show(g_state.SMOOTH_ALPHA), show(c.end));
    if (c.end && g_state.SMOOTH_ALPHA) {
      EXPECT_EQ(*g_state.SMOOTH_ALPHA, *c.end); // exactly, not just to six digits
    }
  }
  EXPECT_EQ(glrec::glut().redisplays, 0); // a new weight waits for the next poll
}

struct FlagCase {
  char key;
  bool ostrel::RunState::*flag;
};

TEST_F(KeyboardTest, OverlayKeysFlipTheirFlagAndRedrawAtOnce) {
  const FlagCase cases[] = {{'h', &ostrel::RunState::SHOW_HELP},
                            {'H', &ostrel::RunState::SHOW_HELP},
                            {'f', &ostrel::RunState::SHOW_FPS},
                            {'F', &ostrel::RunState::SHOW_FPS}};
  for (const FlagCase &c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key);
    glrec::clear();
    const bool before = g_state.*c.flag;
    press(std::string(1, c.key));
    EXPECT_EQ(g_state.*c.flag, !before);
    EXPECT_EQ(glrec::glut().redisplays, 1);
    press(std::string(1, c.key));
    EXPECT_EQ(g_state.*c.flag, before);
    EXPECT_EQ(glrec::glut().redisplays, 2);
  }
  EXPECT_TRUE(g_log.empty());
}

std::vector<std::string> labels_and_ys(const std::vector<ostrel::Row> &rows) {
  std::vector<std::string> out;
  for (const ostrel::Row &r : rows)
    out.push_back(std::string(r.label) + "@" + std::to_string(r.y));
  return out;
}

TEST_F(KeyboardTest, ExtraRowsKeyRebuildsTheRowListWithoutResizing) {
  const std::vector<std::string> all = labels_and_ys(g_state.LINES_ONEBLOCK);
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::string> base(all.begin(), all.begin() + 3);
  const int w = g_state.WINDOW_W, h = g_state.WINDOW_H, panel = g_state.PER_GPU_HEIGHT;

  for (const char key : {'b', 'B'}) {
    SCOPED_TRACE(std::string("key ") + key);
    glrec::clear();
    press(std::string(1, key));
    EXPECT_FALSE(g_state.SHOW_EXTRA);
    EXPECT_EQ(labels_and_ys(g_state.LINES_ONEBLOCK), base);
    press(std::string(1, key));
    EXPECT_TRUE(g_state.SHOW_EXTRA);
    EXPECT_EQ(labels_and_ys(g_state.LINES_ONEBLOCK), all);
    EXPECT_EQ(glrec::glut().redisplays, 2);
    EXPECT_EQ(glrec::count("gluOrtho2D"), 0);
  }
  EXPECT_EQ(g_state.WINDOW_W, w);
  EXPECT_EQ(g_state.WINDOW_H, h);
  EXPECT_EQ(g_state.PER_GPU_HEIGHT, panel);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(KeyboardTest, CursorKeyShowsThenHidesTheCursorWithoutRedraw) {
  for (const char key : {'c', 'C'}) {
    SCOPED_TRACE(std::string("key ") + key);
    glrec::clear();
    press(std::string(1, key));
    EXPECT_TRUE(g_state.CURSOR_VISIBLE);
    EXPECT_EQ(glrec::glut().cursor, GLUT_CURSOR_LEFT_ARROW);
    press(std::string(1, key));
    EXPECT_FALSE(g_state.CURSOR_VISIBLE);
    EXPECT_EQ(glrec::glut().cursor, GLUT_CURSOR_NONE);
    EXPECT_EQ(glrec::count("glutSetCursor"), 2);
    EXPECT_EQ(glrec::glut().redisplays, 0);
  }
  EXPECT_TRUE(g_log.empty());
}

TEST_F(KeyboardTest, QuitKeysMakeTheCloseRequestOnce) {
  const char *const pairs[] = {"\x1b\x1b", "qq", "QQ", "q\x1b", "Qq"};
  for (const char *keys : pairs) {
    SCOPED_TRACE(testing::PrintToString(std::string(keys)));
    ostrel::reset_state();
    glrec::clear();
    press(std::string_view(keys, 1));
    EXPECT_TRUE(g_state._request_close);
    EXPECT_EQ(glrec::glut().leave_main_loop, 1);
    press(std::string_view(keys + 1, 1));
    EXPECT_TRUE(g_state._request_close);
    EXPECT_EQ(glrec::glut().leave_main_loop, 1);
    EXPECT_EQ(glrec::glut().redisplays, 0);
    EXPECT_FALSE(g_state._cleaned_up); // the clean-up belongs to the next idle pass
  }
  EXPECT_TRUE(g_log.empty());
}

TEST_F(KeyboardTest, EveryOtherKeyChangesNothingAndLogsNothing) {
  const std::string_view handled = "\x1bqQhHfFbBcCsS[]";
  const size_t rows = g_state.LINES_ONEBLOCK.size();
  for (int key = 0; key < 256; ++key) {
    if (handled.find(static_cast<char>(key)) != std::string_view::npos)
      continue;
    ostrel::keyboard(static_cast<unsigned char>(key), 0, 0);
    ASSERT_TRUE(glrec::calls().empty()) << "key " << key;
    ASSERT_TRUE(g_log.empty()) << "key " << key;
    ASSERT_EQ(g_state.SMOOTH_ALPHA, ostrel::DEFAULT_SMOOTH_ALPHA) << "key " << key;
    ASSERT_FALSE(g_state.SHOW_HELP) << "key " << key;
    ASSERT_TRUE(g_state.SHOW_FPS) << "key " << key;
    ASSERT_TRUE(g_state.SHOW_EXTRA) << "key " << key;
    ASSERT_EQ(g_state.LINES_ONEBLOCK.size(), rows) << "key " << key;
    ASSERT_FALSE(g_state.CURSOR_VISIBLE) << "key " << key;
    ASSERT_FALSE(g_state._request_close) << "key " << key;
  }
}

} // namespace
