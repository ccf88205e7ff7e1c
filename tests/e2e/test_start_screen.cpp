// What the window says at start-up, in real pixels under Xvfb on the NVML simulator: a start
// that fails shows NVML's reason and what to do under the no-GPU message, and a stack of panels
// taller than the screen is one WARNING, on a screen of the size the test gives Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

constexpr int kTextLeft = 10;
constexpr int kGlyph = 9;

// A line of text in one colour: how many pixels of that colour lie in the band of its baseline
// (the 9x15 font reaches 3 below it and 11 above), and the leftmost and rightmost of them.
struct Band {
  int pixels = 0;
  int left = 1 << 20;
  int right = -1;
};

Band band(const e2e::Image &img, int baseline, double r, double g, double b) {
  Band out;
  for (int y = baseline - 4; y < baseline + 13; ++y)
    for (int x = 0; x < img.w; ++x)
      if (e2e::near(img.at_gl(x, y), r, g, b)) {
        ++out.pixels;
        out.left = std::min(out.left, x);
        out.right = std::max(out.right, x);
      }
  return out;
}

int pixels_of(const e2e::Image &img, double r, double g, double b) {
  int n = 0;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x)
      n += e2e::near(img.at_gl(x, y), r, g, b) ? 1 : 0;
  return n;
}

struct Line {
  int baseline;
  size_t length; // code points
  bool reason;   // NVML's reason (COLOR_TEXT) or the advice (COLOR_LABEL)
};

// The lines start at x 10 in one glyph cell per code point: the first pixel lies in the first
// cell and the last in the last, and every pixel of the two colours belongs to a line.
void expect_lines(const e2e::Image &img, const std::vector<Line> &lines) {
  int reason_pixels = 0, advice_pixels = 0;
  for (const Line &l : lines) {
    SCOPED_TRACE(testing::Message() << "line at baseline " << l.baseline);
    const Band got =
        l.reason ? band(img, l.baseline, 0.9, 0.9, 0.9) : band(img, l.baseline, 0.8, 0.8, 0.8);
    ASSERT_GT(got.pixels, 0) << "no text";
    EXPECT_GE(got.left, kTextLeft);
    EXPECT_LT(got.left, kTextLeft + kGlyph);
    EXPECT_GE(got.right, kTextLeft + kGlyph * static_cast<int>(l.length - 1));
    EXPECT_LT(got.right, kTextLeft + kGlyph * static_cast<int>(l.length));
    (l.reason ? reason_pixels : advice_pixels) += got.pixels;
  }
  EXPECT_EQ(pixels_of(img, 0.9, 0.9, 0.9), reason_pixels) << "reason-coloured pixels elsewhere";
  EXPECT_EQ(pixels_of(img, 0.8, 0.8, 0.8), advice_pixels) << "advice-coloured pixels elsewhere";
}

bool has_message(const e2e::Image &img) {
  return band(img, 130, 0.9, 0.6, 0.6).pixels > 0;
}

TEST(StartScreen, VersionMismatchShowsItsCauseUnderTheMessage) {
  auto v = e2e::Viewer::start(e2e::run_options({}, R"({"init_error": 18, "gpus": []})"));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 260));
  const auto img = v->wait_for_image(has_message);
  ASSERT_TRUE(img.has_value()) << "no message\n" << v->log();
  // "NVML: Driver/library version mismatch", then "The NVIDIA driver was updated while the old
  // kernel module is" and "still loaded. Reboot, or reload the nvidia modules."
  expect_lines(*img, {{106, 37, true}, {88, 60, false}, {70, 51, false}});
  // The message stays as it was: its line alone, 37 cells from x 10.
  const Band message = band(*img, 130, 0.9, 0.6, 0.6);
  EXPECT_EQ(pixels_of(*img, 0.9, 0.6, 0.6), message.pixels);
  EXPECT_GE(message.right, kTextLeft + kGlyph * 36);
  v->send_close_request();
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::vector<std::string> expected = {
      "ERROR: NVML initialization failed: Driver/library version mismatch",
      "ERROR: No NVIDIA GPUs detected or NVML unavailable.",
      "INFO: Exiting.",
  };
  EXPECT_EQ(v->messages(), expected);
}

// Other causes, each its own lines: the missing kernel module, no access to the devices, NVML
// finding no GPU, and no library at all (the loader's words, on two lines).
TEST(StartScreen, EachCauseHasItsOwnLines) {
  e2e::RunOptions no_library = e2e::run_options({});
  no_library.with_simulator = false;
  const struct {
    const char *what;
    e2e::RunOptions run;
    std::vector<Line> lines;
  } cases[] = {
      // "NVML: Driver Not Loaded" / "The NVIDIA kernel module is not loaded. Check with" /
      // "lsmod | grep nvidia, and look in dmesg for why it did not load."
      {"driver not loaded",
       e2e::run_options({}, R"({"init_error": 9})"),
       {{106, 23, true}, {88, 50, false}, {70, 63, false}}},
      // "NVML: Insufficient Permissions" / "This user cannot open /dev/nvidia*. Check their owner
      // and mode" / "(ls -l /dev/nvidia*); in a container, pass the devices in."
      {"no permission",
       e2e::run_options({}, R"({"init_error": 4})"),
       {{106, 30, true}, {88, 62, false}, {70, 58, false}}},
      // "NVML started but found no GPU." / "The driver sees no NVIDIA GPU that it supports. Check"
      // / "nvidia-smi -L and lspci | grep -i nvidia."
      {"no GPU",
       e2e::run_options({}, R"({"gpus": []})"),
       {{106, 30, true}, {88, 53, false}, {70, 41, false}}},
      // "NVML: libnvidia-ml.so.1: cannot open shared object file: No such" / "file or directory"
      // / "The NVIDIA driver's NVML library, libnvidia-ml.so.1, is not" / "installed or not on
      // the library path."
      {"no library",
       no_library,
       {{106, 64, true}, {88, 17, true}, {70, 59, false}, {52, 37, false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto v = e2e::Viewer::start(c.run);
    ASSERT_NE(v->wait_for_window(), 0u) << v->log();
    const auto img = v->wait_for_image(has_message);
    ASSERT_TRUE(img.has_value()) << "no message\n" << v->log();
    expect_lines(*img, c.lines);
    v->send_close_request();
    ASSERT_TRUE(v->wait_exit(10).has_value());
  }
}

std::string gpus_json(int n) {
  std::string json = R"({"gpus": [)";
  for (int i = 0; i < n; ++i)
    json += std::string(i ? ", " : "") + R"({"name": "Sim )" + std::to_string(i) +
            R"(", "utilization_gpu": 10, "utilization_memory": 10})";
  return json + "]}";
}

int warnings(const std::vector<std::string> &messages) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const std::string &m) {
    return m.rfind("WARNING: ", 0) == 0;
  }));
}

TEST(StartScreen, EightGpusOnA1080LineScreenAreOneWarning) {
  e2e::restart_xvfb({"-screen", "0", "1920x1080x24"});
  auto v = e2e::Viewer::start(e2e::run_options({}, gpus_json(8)));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 1920)) << "the geometry stays";
  v->send_close_request();
  ASSERT_TRUE(v->wait_exit(10).has_value());
  const std::vector<std::string> m = v->messages();
  ASSERT_EQ(warnings(m), 1) << v->log();
  const auto w = std::find_if(m.begin(), m.end(),
                              [](const std::string &s) { return s.rfind("WARNING: ", 0) == 0; });
  for (const char *part : {"The window is 1920 pixels high, the screen 1080", "GPUs 0, 1, 2, 3 lie",
                           "--gpus 0-3", "--gpus 4-7"})
    EXPECT_NE(w->find(part), std::string::npos) << part << " not in: " << *w;
  // Every scale that fits would cut the bars at the window's right edge.
  EXPECT_EQ(w->find("--scale"), std::string::npos) << *w;
  ASSERT_NE(w, m.begin());
  EXPECT_EQ(std::prev(w)->rfind("INFO: Monitoring GPUs: ", 0), 0u) << "after the monitoring line";
}

TEST(StartScreen, FourGpusOnA1200LineScreenAreNoWarning) {
  e2e::restart_xvfb({"-screen", "0", "1600x1200x24"});
  auto v = e2e::Viewer::start(e2e::run_options({}, gpus_json(4)));
  ASSERT_NE(v->wait_for_window(), 0u) << v->log();
  EXPECT_EQ(v->window_size(), std::make_pair(600, 960));
  v->send_close_request();
  ASSERT_TRUE(v->wait_exit(10).has_value());
  EXPECT_EQ(warnings(v->messages()), 0) << v->log();
  EXPECT_EQ(e2e::count_of(v->log(), "INFO: Monitoring GPUs: "), 1) << v->log();
}

} // namespace
