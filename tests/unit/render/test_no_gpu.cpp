// The lines under the no-GPU message: NVML's reason and what to do for each cause, broken into
// lines that stay inside the window at every scale, and drawn by the frame under the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render/frame.hpp"
#include "render/no_gpu.hpp"
#include "render/primitives.hpp"
#include "render/rows.hpp"
#include "render_fixture.hpp"

namespace {

using namespace ostrel;
using render_test::RenderTest;
using render_test::same_color;
using render_test::show;
using render_test::u32;

// The cause as plain fields: gcc 12 warns falsely on arrays of aggregates with initialised
// string members.
struct CauseCase {
  nvmlReturn_t code;
  const char *text;
  std::string reason;
  std::vector<std::string> advice_words; // what the advice must name
};

const std::vector<CauseCase> &cause_cases() {
  static const std::vector<CauseCase> cases = {
      {9, "Driver Not Loaded", "NVML: Driver Not Loaded", {"kernel module", "lsmod", "dmesg"}},
      {18,
       "Driver/library version mismatch",
       "NVML: Driver/library version mismatch",
       {"updated", "Reboot", "reload the nvidia modules"}},
      {4, "Insufficient Permissions", "NVML: Insufficient Permissions", {"/dev/nvidia*"}},
      {28,
       "No supported GPUs were found",
       "NVML: No supported GPUs were found",
       {"no NVIDIA GPU", "nvidia-smi -L"}},
      {NVML_SUCCESS, "", "NVML started but found no GPU.", {"no NVIDIA GPU", "nvidia-smi -L"}},
      {12,
       "libnvidia-ml.so.1: cannot open shared object file: No such file or directory",
       "NVML: libnvidia-ml.so.1: cannot open shared object file: No such file or directory",
       {"libnvidia-ml.so.1", "not installed"}},
      // Any other code: NVML's own text, from the library or, when it gave none, our table.
      {999, "Unknown Error", "NVML: Unknown Error", {"nvidia-smi"}},
      {17, "", "NVML: GPU access blocked by the operating system", {"nvidia-smi"}},
  };
  return cases;
}

// The advice as drawn: a tab (a blank that keeps a command on one line) is a blank.
std::string plain(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text;
}

TEST(NoGpuCause, EachCauseGivesNvmlsReasonAndWhatToDo) {
  for (const CauseCase &c : cause_cases()) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " \"" << c.text << "\"");
    const CauseText text = cause_text({c.code, c.text});
    EXPECT_EQ(text.reason, c.reason);
    for (const std::string &word : c.advice_words)
      EXPECT_NE(plain(text.advice).find(word), std::string::npos) << text.advice;
  }
}

TEST(NoGpuCause, WordsWrapAtBlanksAndLongWordsBreak) {
  const struct {
    const char *text;
    size_t columns;
    std::vector<std::u32string> lines;
  } cases[] = {
      {"a bb ccc", 4, {U"a bb", U"ccc"}},
      {"abcd efgh", 9, {U"abcd efgh"}},
      {"abcd efgh", 8, {U"abcd", U"efgh"}},
      {"  x   y ", 10, {U"x y"}},
      {"abcdefghij", 4, {U"abcd", U"efgh", U"ij"}},
      {"ab abcdefgh", 4, {U"ab", U"abcd", U"efgh"}},
      {"", 4, {}},
      {"abc", 0, {}},
      // A tab is a blank that holds its words together.
      {"see lsmod\t|\tgrep nvidia", 12, {U"see", U"lsmod | grep", U"nvidia"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" in " << c.columns);
    EXPECT_EQ(wrap_words(c.text, c.columns), c.lines);
  }
}

// Every line inside the window's width and above its bottom, one step apart under the message,
// and at scale 1 and above nothing left out.
TEST(NoGpuCause, LinesStayInsideTheWindowAtEveryScale) {
  for (const double scale : {0.5, 0.75, 1.0, 1.13, 1.5, 2.0, 3.0}) {
    const int w = trunc_px(DEFAULT_WINDOW_W * scale);
    const int h = trunc_px(DEFAULT_WINDOW_H * scale);
    for (const CauseCase &c : cause_cases()) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", code " << c.code);
      const StartCause cause{c.code, c.text};
      const std::vector<CauseLine> lines = no_gpu_lines(cause, w, h);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().y, h / 2 - 24);
      EXPECT_TRUE(lines.front().reason);
      std::u32string joined;
      for (size_t i = 0; i < lines.size(); ++i) {
        const CauseLine &line = lines[i];
        EXPECT_LE(10 + GLYPH_W * static_cast<int>(line.text.size()), w - 10) << show(line.text);
        EXPECT_GE(line.y, 4) << show(line.text);
        if (i > 0) {
          EXPECT_EQ(line.y, lines[i - 1].y - 18);
          EXPECT_TRUE(lines[i - 1].reason || !line.reason) << "reason after advice";
        }
        joined += (joined.empty() ? U"" : U" ") + line.text;
      }
      const CauseText text = cause_text(cause);
      const std::u32string whole = u32(text.reason + " " + plain(text.advice));
      if (scale >= 1.0)
        EXPECT_EQ(show(joined), show(whole));
      else
        EXPECT_EQ(show(whole).rfind(show(joined), 0), 0u) << "not the start of the text";
    }
  }
}

// At scale 1 (600 × 260) the version mismatch fits in three lines under the message.
TEST(NoGpuCause, VersionMismatchAtScaleOneIsThreeLines) {
  const std::vector<CauseLine> lines =
      no_gpu_lines({18, "Driver/library version mismatch"}, 600, 260);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, U"NVML: Driver/library version mismatch");
  EXPECT_EQ(lines[1].text, U"The NVIDIA driver was updated while the old kernel module is");
  EXPECT_EQ(lines[2].text, U"still loaded. Reboot, or reload the nvidia modules.");
  EXPECT_EQ(lines[0].y, 106);
  EXPECT_EQ(lines[2].y, 70);
}

class NoGpuFrameTest : public RenderTest {};

TEST_F(NoGpuFrameTest, TheCauseIsDrawnUnderTheMessageAndNothingElse) {
  g_state.WINDOW_W = 600;
  g_state.WINDOW_H = 260;
  g_state._start_cause = StartCause{9, "Driver Not Loaded"};
  display();
  const std::vector<glrec::Text> texts = glrec::texts();
  const std::vector<CauseLine> lines = no_gpu_lines(*g_state._start_cause, 600, 260);
  ASSERT_EQ(texts.size(), 1 + lines.size());
  EXPECT_EQ(texts[0].text, U"NVML unavailable or no GPUs detected.");
  EXPECT_EQ(texts[0].y, 130);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(show(lines[i].text));
    EXPECT_EQ(texts[i + 1].text, lines[i].text);
    EXPECT_EQ(texts[i + 1].x, 10);
    EXPECT_EQ(texts[i + 1].y, lines[i].y);
    EXPECT_TRUE(same_color(texts[i + 1].color, lines[i].reason ? COLOR_TEXT : COLOR_LABEL));
  }
  EXPECT_TRUE(glrec::quads().empty());
  EXPECT_EQ(glrec::glut().swaps, 1);
  EXPECT_EQ(g_state._fps_counter, 0) << "the meter does not count the no-GPU frame";
}

} // namespace
